#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "UiTestSupport.h"
#include "ui/TLogView.h"

// The window's log view (mmoLogs) on the offscreen platform: no undo history,
// one repaint for all the lines that came between two ticks of its timer, and
// the reader's place kept while lines arrive and the oldest are trimmed.

namespace {

using namespace Qt::Literals::StringLiterals;
using uitest::TLisDatabase;
using uitest::TWindowContext;

// Counts the paint events of a widget.
class TPaintCounter final : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        if (pEvent->type() == QEvent::Paint) {
            ++paints;
        }
        return QObject::eventFilter(pWatched, pEvent);
    }
};

class TLogViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TLisDatabase::Instance().error.isEmpty()) << TLisDatabase::Instance().error.toStdString();
        context.WriteConfig([](TConfigValues pValues) { return TWindowContext::Reachable(pValues); });
        form = &context.Create();
        // The window on screen, on its log tab (the showing picks another).
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
        context.W<QTabWidget>("PageControl1")->setCurrentWidget(context.W("tsLogs"));
        logs = context.W<QPlainTextEdit>("mmoLogs");
        // The lines of the start-up out of the way.
        form->LogView().Flush();
        startLines = form->LogLineCount();
    }

    // Logs lines "linha <from>" up to "linha <to - 1>".
    void LogLines(int pFrom, int pTo)
    {
        for (int i = pFrom; i < pTo; ++i) {
            form->DoLog(u"linha %1"_s.arg(i));
        }
    }

    // Runs the event loop until the widget's pending repaints are done.
    static void Settle()
    {
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
        }
    }

    // The first line the reader sees.
    QString FirstInSight() const { return logs->cursorForPosition(QPoint(2, 2)).block().text(); }
    bool AtNewest() const { return logs->verticalScrollBar()->value() == logs->verticalScrollBar()->maximum(); }
    QString LastDocumentLine() const { return logs->document()->lastBlock().text(); }

    TWindowContext context;
    TFMainForm* form = nullptr;
    QPlainTextEdit* logs = nullptr;
    int startLines = 0;
};

TEST_F(TLogViewTest, KeepsNoUndoHistory)
{
    LogLines(0, 1200);
    form->LogView().Flush();
    EXPECT_FALSE(logs->isUndoRedoEnabled());
    EXPECT_FALSE(logs->document()->isUndoRedoEnabled());
    EXPECT_EQ(logs->document()->availableUndoSteps(), 0);
    EXPECT_EQ(logs->document()->availableRedoSteps(), 0);
}

TEST_F(TLogViewTest, LinesBetweenTwoTicksCostOneRepaint)
{
    // Between 10 and 20 repaints a second at most.
    EXPECT_GE(TLogView::kRepaintIntervalMs, 50);
    EXPECT_LE(TLogView::kRepaintIntervalMs, 100);

    // The timer held back, so that the count does not hang on the clock.
    form->LogView().SetRepaintInterval(24 * 3600 * 1000);
    TPaintCounter counter;
    logs->viewport()->installEventFilter(&counter);
    Settle();
    counter.paints = 0;
    const int flushes = form->LogView().Flushes();
    const int blocks = logs->document()->blockCount();

    // Lines as they come, the event loop running between them: counted at
    // once, neither put in the box nor painted.
    for (int i = 0; i < 300; ++i) {
        form->DoLog(u"linha %1"_s.arg(i));
        QApplication::processEvents();
    }
    EXPECT_EQ(form->LogLineCount(), startLines + 300);
    EXPECT_EQ(logs->document()->blockCount(), blocks);
    EXPECT_EQ(counter.paints, 0);
    EXPECT_TRUE(form->LogView().FlushPending());

    // The tick: all of them in the box, one repaint.
    form->LogView().Flush();
    Settle();
    EXPECT_EQ(form->LogView().Flushes(), flushes + 1);
    EXPECT_EQ(counter.paints, 1);
    EXPECT_EQ(LastDocumentLine(), u"linha 299"_s);
    EXPECT_FALSE(form->LogView().FlushPending());

    // Nothing new: no tick, no repaint.
    form->LogView().Flush();
    Settle();
    EXPECT_EQ(form->LogView().Flushes(), flushes + 1);
    EXPECT_EQ(counter.paints, 1);
}

TEST_F(TLogViewTest, TheTimerPaintsWhatCame)
{
    TPaintCounter counter;
    logs->viewport()->installEventFilter(&counter);
    Settle();
    counter.paints = 0;
    const int flushes = form->LogView().Flushes();
    LogLines(0, 50);
    ASSERT_TRUE(QTest::qWaitFor([&] { return LastDocumentLine() == u"linha 49"_s; }, uitest::kDeadlineMs));
    Settle();
    // However the clock went, a repaint only follows a tick.
    EXPECT_GE(form->LogView().Flushes(), flushes + 1);
    EXPECT_LE(counter.paints, form->LogView().Flushes() - flushes);
    EXPECT_GE(counter.paints, 1);
}

struct TPlaceRow
{
    const char* name;
    int linesBefore;                // "linha 0" ... in the view first (after the start-up lines)
    int scrolledTo;                 // the vertical value the reader leaves it at; -1: the newest line
    int linesAdded;                 // lines logged then
    int valueAfter;                 // the vertical value expected; -1: the newest line
    const char* firstInSightAfter;  // the first line the reader sees; nullptr: not checked
};

class TLogViewPlaceTest : public TLogViewTest, public ::testing::WithParamInterface<TPlaceRow>
{};

TEST_P(TLogViewPlaceTest, KeepsTheReadersPlace)
{
    const TPlaceRow& row = GetParam();
    // 1001 lines in all: the trim at the last one takes the start-up lines
    // away and leaves "linha -801" ... "linha -1".
    ASSERT_LT(startLines, 100);
    LogLines(-(1000 - startLines) - 1, 0);
    ASSERT_EQ(form->LogLineCount(), 801);
    LogLines(0, row.linesBefore - 801);
    form->LogView().Flush();
    Settle();
    ASSERT_EQ(form->LogLineCount(), row.linesBefore);
    ASSERT_TRUE(AtNewest());
    QScrollBar* bar = logs->verticalScrollBar();
    if (row.scrolledTo >= 0) {
        bar->setValue(row.scrolledTo);
        Settle();
        ASSERT_EQ(bar->value(), row.scrolledTo);
    }

    LogLines(row.linesBefore - 801, row.linesBefore - 801 + row.linesAdded);
    form->LogView().Flush();
    Settle();

    if (row.valueAfter < 0) {
        EXPECT_TRUE(AtNewest()) << bar->value() << " of " << bar->maximum();
    } else {
        EXPECT_EQ(bar->value(), row.valueAfter);
        EXPECT_FALSE(AtNewest());
    }
    if (row.firstInSightAfter != nullptr) {
        EXPECT_EQ(FirstInSight(), QString::fromUtf8(row.firstInSightAfter));
    }
    EXPECT_EQ(LastDocumentLine(), u"linha %1"_s.arg(row.linesBefore - 801 + row.linesAdded - 1));
}

// The view holds the lines "linha -801" ... "linha -1", "linha 0" ...: the
// line at value v is "linha <v - 801>".
INSTANTIATE_TEST_SUITE_P(Rows,
                         TLogViewPlaceTest,
                         ::testing::Values(TPlaceRow{.name = "FollowsAtTheNewestLine",
                                                     .linesBefore = 900,
                                                     .scrolledTo = -1,
                                                     .linesAdded = 50,
                                                     .valueAfter = -1,
                                                     .firstInSightAfter = nullptr},
                                           TPlaceRow{.name = "ScrolledBackStaysPut",
                                                     .linesBefore = 900,
                                                     .scrolledTo = 300,
                                                     .linesAdded = 50,
                                                     .valueAfter = 300,
                                                     .firstInSightAfter = "linha -501"},
                                           TPlaceRow{.name = "ScrolledBackToTheFirstLineStaysPut",
                                                     .linesBefore = 900,
                                                     .scrolledTo = 0,
                                                     .linesAdded = 50,
                                                     .valueAfter = 0,
                                                     .firstInSightAfter = "linha -801"},
                                           // 999 lines, then 2: the 1000th, then a trim of 200 before the 1001st.
                                           TPlaceRow{.name = "TrimKeepsTheLinesInSight",
                                                     .linesBefore = 999,
                                                     .scrolledTo = 500,
                                                     .linesAdded = 2,
                                                     .valueAfter = 300,
                                                     .firstInSightAfter = "linha -301"},
                                           TPlaceRow{.name = "TrimOfTheLinesInSightShowsTheOldestLeft",
                                                     .linesBefore = 999,
                                                     .scrolledTo = 100,
                                                     .linesAdded = 2,
                                                     .valueAfter = 0,
                                                     .firstInSightAfter = "linha -601"},
                                           TPlaceRow{.name = "TrimAtTheNewestLineFollows",
                                                     .linesBefore = 999,
                                                     .scrolledTo = -1,
                                                     .linesAdded = 2,
                                                     .valueAfter = -1,
                                                     .firstInSightAfter = nullptr}),
                         [](const ::testing::TestParamInfo<TPlaceRow>& pInfo) {
                             return std::string(pInfo.param.name);
                         });

}  // namespace
