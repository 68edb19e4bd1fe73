/*
 * Starts the main window with its TCP server on a free port, checks the table's place in the tab
 * for every link mode, and then lets two scripted analyzers talk to the server from their own
 * threads. Meanwhile the main thread keeps the event loop running, since both the server's log
 * lines and the table depend on it. The test then compares counters and times, checks both view
 * modes, and closes the sockets one by one to see the rows go. Rows are found by the client's own
 * socket address, so their order in the table does not matter.
 */
#include <atomic>
#include <thread>

#include <QComboBox>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTest>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ControlTestSupport.h"
#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "UiTestSupport.h"
#include "control/TServerControl.h"

// The list of open connections on the "Conectividade" tab, filled by real
// analyzers on 127.0.0.1 and read off the window on the offscreen platform.

namespace {

using namespace Qt::Literals::StringLiterals;
using uitest::kDeadlineMs;
using uitest::TWindowContext;

// A time of the list ("dd/MM HH:mm:ss", this year's).
QDateTime TimeOf(const QString& pCell)
{
    // The cell carries no year, so the current one is put in front: "05/03 14:02:09" in 2025 is
    // read as "2025/05/03 14:02:09", the 5th of March. Text of another shape gives an invalid
    // time, which the caller asserts against.
    return QDateTime::fromString(QString::number(QDate::currentDate().year()) + u'/' + pCell, u"yyyy/dd/MM HH:mm:ss"_s);
}

// The analyzer's own address as the server sees it.
QString LocalAddressOf(int pFd)
{
    // The client's local port is the peer port on the server's side, so this text matches the
    // first column. It must be read while the socket is open; on failure the empty string matches
    // no row.
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (::getsockname(pFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return QString();
    }
    return u"127.0.0.1:%1"_s.arg(ntohs(address.sin_port));
}

// One transmission as an analyzer sends it; pReplies are the link's
// answers to each frame.
void Transmit(int pFd, const QList<QByteArray>& pFrames, const QByteArray& pReplies)
{
    // The bytes are the ASTM control characters: 05 asks to send, 06 accepts, 15 refuses and 04
    // ends the transmission. Each frame waits for its reply before the next goes out.
    linktest::SendAll(pFd, "\x05");
    EXPECT_EQ(linktest::ReadExactly(pFd, 1), QByteArray("\x06"));
    for (qsizetype i = 0; i < pFrames.size(); ++i) {
        linktest::SendAll(pFd, pFrames.at(i));
        // Byte i of pReplies belongs to frame i. With "\x15\x06" the first frame must be refused
        // and the second accepted; if pReplies is too short, mid gives an empty array and the
        // check fails.
        EXPECT_EQ(linktest::ReadExactly(pFd, 1), pReplies.mid(i, 1)) << pFrames.at(i).toStdString();
    }
    linktest::SendAll(pFd, "\x04");
}

QByteArray BadFrame(const QByteArray& pText)
{
    // A frame ends in two checksum digits, CR and LF, so the digits start four bytes from the end.
    // Overwriting them with "00" keeps the length and spoils only the checksum, provided the true
    // one is not 00.
    QByteArray frame = linktest::Frame(pText);
    frame.replace(frame.size() - 4, 2, "00");
    return frame;
}

// The rows of the list, each as its cells joined by " | ", by address.
std::map<QString, QStringList> Rows(const QTableWidget& pList)
{
    std::map<QString, QStringList> rows;
    for (int row = 0; row < pList.rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < pList.columnCount(); ++column) {
            const QTableWidgetItem* item = pList.item(row, column);
            cells.append(item != nullptr ? item->text() : u"<none>"_s);
        }
        rows[cells.value(0)] = cells;
    }
    return rows;
}

// One line per row, sorted by address because it walks the map; used as the message of failed
// waits.
QString Dump(const QTableWidget& pList)
{
    QStringList lines;
    for (const auto& [address, cells] : Rows(pList)) {
        lines.append(cells.join(u" | "_s));
    }
    return lines.join(u'\n');
}

TEST(TConnectionsListTest, RealAnalyzersFillTheList)
{
    TWindowContext context;
    const quint16 port = controltest::FreePort();
    ASSERT_NE(port, 0);
    const QString results = context.folder.filePath(u"results"_s);
    ASSERT_TRUE(QDir().mkpath(results));
    context.WriteConfig([&](TConfigValues pValues) {
        pValues = context.Unreachable(pValues);
        pValues.analyzer.directoryToResults = results;
        pValues.tcpServer.port = port;
        // With the port and this flag in the configuration before the window is created, the
        // server comes up without a click, and the wait below only has to watch for it.
        pValues.activeServerOnStart = true;
        return pValues;
    });
    TFMainForm& form = context.Create();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.ServerControl().Active(); }, kDeadlineMs));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto* tabs = context.W<QTabWidget>("PageControl1");
    // A tab widget hides the pages that are not current, so without this the visibility checks
    // below would fail.
    tabs->setCurrentWidget(context.W("tsConectivity"));
    auto* list = context.W<QTableWidget>("lvConnections");
    ASSERT_NE(list, nullptr);

    // Its columns, below the port and inside the tab.
    QStringList captions;
    for (int column = 0; column < list->columnCount(); ++column) {
        captions.append(list->horizontalHeaderItem(column)->text());
    }
    // The order also fixes the cell numbers used further down: 1 is the start time, 2 the last
    // data, and the counters begin at 3.
    EXPECT_EQ(
        captions,
        (QStringList{
            u"Endereço"_s, u"Conectado desde"_s, u"Último dado"_s, u"Resultados"_s, u"Consultas"_s, u"Avisos"_s}));
    EXPECT_GT(list->y(), context.W("eTcpPort")->geometry().bottom());
    EXPECT_TRUE(context.W("tsConectivity")->rect().contains(list->geometry()));
    EXPECT_EQ(list->rowCount(), 0);
    // In every link mode, beside that mode's fields and clear of them.
    auto* modes = context.W<QComboBox>("cbLinkMode");
    // Counts down so that the loop ends on index 0 and leaves the first mode selected for the rest
    // of the test.
    for (int mode = modes->count() - 1; mode >= 0; --mode) {
        SCOPED_TRACE(modes->itemText(mode).toStdString());
        modes->setCurrentIndex(mode);
        EXPECT_TRUE(list->isVisible());
        for (QWidget* widget : context.W("tsConectivity")->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (const auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->isVisible()) {
                // A label wider than its contents would be cut off, so the text is measured in the
                // label's own font.
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width())
                    << label->objectName().toStdString();
            }
            if (widget != list && widget->isVisible()) {
                EXPECT_FALSE(widget->geometry().intersects(list->geometry())) << widget->objectName().toStdString();
                // Compares every visible field with every other one, so an overlapping pair of
                // fields is reported twice, once from each side.
                for (QWidget* other : context.W("tsConectivity")->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                    if (other != widget && other->isVisible() && other->geometry().intersects(widget->geometry())) {
                        ADD_FAILURE() << widget->objectName().toStdString() << " overlaps "
                                      << other->objectName().toStdString();
                    }
                }
            }
        }
    }

    // Taken before the first connection, in whole seconds because the cells show no fractions; it
    // is the lower bound for both times.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const int first = linktest::ConnectTo(port);
    const int second = linktest::ConnectTo(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::atomic<int> done = 0;
    // On threads of their own: the connection threads wait for the main
    // thread to write their log lines.
    std::thread firstScript([&] {
        Transmit(
            first,
            {linktest::Frame("1H|\\^&|||Host^1|||||||P|1"), linktest::Frame("2P|1|||SMP07"), linktest::Frame("3L|1|N")},
            "\x06\x06\x06");
        // A query without a sample identifier is answered without the database.
        Transmit(
            first,
            {linktest::Frame("1H|\\^&|||Host^1|||||||P|1"), linktest::Frame("2Q|1|||||ALL"), linktest::Frame("3L|1|N")},
            "\x06\x06\x06");
        // The server opens its answer to the query with 05. The script stops at that byte, and
        // reading it is what counts as served.
        done += linktest::ReadExactly(first, 1) == QByteArray("\x05") ? 1 : 0;
    });
    // The first frame has a spoiled checksum and must be refused; the same header then goes out
    // intact. This analyzer sends no result, so its counters differ from the first one's in two
    // columns.
    std::thread secondScript([&] {
        Transmit(second,
                 {BadFrame("1H|\\^&|||Host^1|||||||P|1"),
                  linktest::Frame("1H|\\^&|||Host^1|||||||P|1"),
                  linktest::Frame("2Q|1|||||ALL"),
                  linktest::Frame("3L|1|N")},
                 "\x15\x06\x06\x06");
        done += linktest::ReadExactly(second, 1) == QByteArray("\x05") ? 1 : 0;
    });
    // qWaitFor runs the event loop while it waits. Joining the threads at once would block the
    // main thread that the connections need, and the scripts would never get their replies.
    const bool served = QTest::qWaitFor([&] { return done.load() == 2; }, kDeadlineMs);
    // Both joins come before the ASSERT, because leaving the function with a joinable std::thread
    // ends the whole program.
    firstScript.join();
    secondScript.join();
    ASSERT_TRUE(served) << context.LogView().join(u'\n').toStdString();

    // The list follows on its timer, from the counters.
    const QString firstAddress = LocalAddressOf(first);
    const QString secondAddress = LocalAddressOf(second);
    // Drops the address and the two times and keeps the three counters. A missing row gives an
    // empty list, which equals neither expectation, so the wait goes on.
    const auto counts = [&](const QString& pAddress) {
        const auto rows = Rows(*list);
        const auto row = rows.find(pAddress);
        return row == rows.end() ? QStringList() : row->second.mid(3);
    };
    const QStringList firstCounts{u"1"_s, u"1"_s, u"0 / 0 / 0"_s};
    // The one refused frame appears as the first of the three warning numbers, "1 / 0 / 0".
    const QStringList secondCounts{u"0"_s, u"1"_s, u"1 / 0 / 0"_s};
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return counts(firstAddress) == firstCounts && counts(secondAddress) == secondCounts; }, kDeadlineMs))
        << Dump(*list).toStdString();
    // One second of slack for the upper bound, as both the clock reading and the cells are cut to
    // whole seconds.
    const qint64 after = QDateTime::currentSecsSinceEpoch() + 1;
    EXPECT_EQ(list->rowCount(), 2);
    // The environment variable wins over the folder built into the test. If the folder cannot be
    // made, the picture is left out and the test goes on.
    QString artifacts = qEnvironmentVariable("QUILLON_ARTIFACTS_DIR");
    if (artifacts.isEmpty()) {
        artifacts = QStringLiteral(QUILLON_UI_ARTIFACTS_DIR);
    }
    if (QDir().mkpath(artifacts)) {
        EXPECT_TRUE(form.grab().save(artifacts + u"/TFMainForm-tsConectivity-connections.png"_s, "PNG"));
    }
    for (const auto& [address, cells] : Rows(*list)) {
        SCOPED_TRACE(address.toStdString());
        const QDateTime since = TimeOf(cells.value(1));
        const QDateTime lastData = TimeOf(cells.value(2));
        ASSERT_TRUE(since.isValid()) << cells.value(1).toStdString();
        ASSERT_TRUE(lastData.isValid()) << cells.value(2).toStdString();
        // Together the three checks say before <= since <= lastData <= after.
        EXPECT_GE(since.toSecsSinceEpoch(), before);
        EXPECT_GE(lastData, since);
        EXPECT_LE(lastData.toSecsSinceEpoch(), after);
    }

    // Read-only in both views, every text in its column.
    for (const auto mode : {TFMainForm::vmAdmin, TFMainForm::vmUser}) {
        SCOPED_TRACE(mode == TFMainForm::vmAdmin ? "vmAdmin" : "vmUser");
        form.ApplyViewMode(mode);
        EXPECT_TRUE(list->isEnabled());
        EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
        for (int row = 0; row < list->rowCount(); ++row) {
            for (int column = 0; column < list->columnCount(); ++column) {
                const QTableWidgetItem* item = list->item(row, column);
                ASSERT_NE(item, nullptr);
                // The table's edit triggers and the flag of each item are separate settings, so
                // both are checked.
                EXPECT_FALSE(item->flags() & Qt::ItemIsEditable);
                // The item's text is inset by the focus margin plus one pixel on both sides; a
                // margin of 2 gives 2 * (2 + 1) = 6 pixels to add to the text width.
                const int margin = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
                EXPECT_LE(list->fontMetrics().horizontalAdvance(item->text()) + margin,
                          list->visualItemRect(item).width())
                    << item->text().toStdString();
            }
        }
        // The header's length is the sum of the column widths, so this means no sideways scrolling
        // is needed.
        EXPECT_LE(list->horizontalHeader()->length(), list->viewport()->width());
    }

    // An analyzer that leaves leaves the list.
    close(first);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->rowCount() == 1; }, kDeadlineMs)) << Dump(*list).toStdString();
    // The count alone would not show which row went; the one left must be the analyzer that is
    // still connected.
    EXPECT_EQ(Rows(*list).count(secondAddress), 1u);
    close(second);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->rowCount() == 0; }, kDeadlineMs)) << Dump(*list).toStdString();
}

}  // namespace
