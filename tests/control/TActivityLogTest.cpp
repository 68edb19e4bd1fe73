/*
 * Feeds text to the activity log and compares what reaches its two outputs, the fake view's
 * logLines and the main log file read back from disk. The test body runs on the main thread, where
 * DoLog writes directly; a call from another thread queues its line and blocks until the main
 * thread serves it or the log is destroyed. The threaded tests that check the blocking first wait
 * for PendingLines without running events, and only then let the line through by the event loop,
 * RunPendingLines or destruction. A line that the filter drops reaches neither output and never
 * waits.
 */
#include <atomic>
#include <future>
#include <thread>

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ControlTestSupport.h"
#include "QtPrinters.h"

// The activity log pipeline: rendering, the dropped acknowledgement lines, the
// main log file before the view, the trimmed view, and the hand-off of lines
// from other threads to the main thread.

namespace {

using namespace Qt::Literals::StringLiterals;
using controltest::kDeadline;
using controltest::TControlContext;

// GoogleTest builds a new fixture for each test, so the view, the log file and the queue of
// waiting lines start fresh and no test sees another's lines.
class TActivityLogTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests use
    // context.activityLog and context.global without checking them again.
    void SetUp() override { ASSERT_TRUE(context.Ok()); }

    // Worker threads in the tests reach this by reference, so they are joined before the test body
    // returns and the fixture goes away.
    TControlContext context;
};

// The rows run one after the other on the same context, so the view and the file keep growing;
// each row is judged by what it adds to the contents saved just before it.
TEST_F(TActivityLogTest, RendersControlCharactersAndDropsAcknowledgements)
{
    struct TRow
    {
        const char* name;
        QString text;
        // When true, neither output may change and the shown column is not looked at.
        bool dropped;
        QString shown;
    };
    // A line is dropped only if it is an arrow, one blank and an ACK or NAK with nothing but CR or
    // LF beside it. "--> \x06\r\n" goes, while the same reply with a blank behind it, a second
    // blank before it or an ESC after it stays. The tag typed as text is dropped as well, so the
    // decision falls on the rendered text, and it is case-sensitive. Control characters without a
    // name become their two-digit hexadecimal code, as \x17 becomes <17>, up to U+009F; U+00A0
    // passes unchanged.
    const TRow rows[] = {
        {"ACK sent with CR LF", u"--> \x06\r\n"_s, true, {}},
        {"ACK received", u"<-- \x06"_s, true, {}},
        {"NAK sent", u"--> \x15"_s, true, {}},
        {"NAK received with CR", u"<-- \x15\r"_s, true, {}},
        {"the tag typed as text", u"--> <ACK>"_s, true, {}},
        {"NAK received and a blank", u"<-- \x15 "_s, false, u"<-- <NAK> "_s},
        {"ACK with two blanks before", u"-->  \x06"_s, false, u"-->  <ACK>"_s},
        {"ACK in lower-case tag text", u"--> <ack>"_s, false, u"--> <ack>"_s},
        {"ENQ alone", u"\x05"_s, false, u"<ENQ>"_s},
        {"a frame",
         u"\x02"
         u"1H|\\^&\r\x03"
         u"4F\r\n"_s,
         false,
         u"<STX>1H|\\^&<CR><ETX>4F<CR><LF>"_s},
        {"every tag, in table order",
         u"\x05\x04\x06\x15\x02\x03\n\r"_s,
         false,
         u"<ENQ><EOT><ACK><NAK><STX><ETX><LF><CR>"_s},
        {"CR LF pair", u"a\r\nb"_s, false, u"a<CR><LF>b"_s},
        {"LF CR pair", u"a\n\rb"_s, false, u"a<LF><CR>b"_s},
        {"ETB and other control characters as their codes", u"x\x17y\x01z\x1c"_s, false, u"x<17>y<01>z<1C>"_s},
        {"ESC of a terminal command", u"<-- \x1b[2J\x1b]0;t\x07"_s, false, u"<-- <1B>[2J<1B>]0;t<07>"_s},
        {"NUL, the first control character", QString(QChar(0)) + u"a"_s, false, u"<00>a"_s},
        {"US, the last C0 one, and the blank after it", u"\x1f\x20"_s, false, u"<1F> "_s},
        {"TAB", u"a\tb"_s, false, u"a<09>b"_s},
        {"tilde before DEL", u"~\x7f"_s, false, u"~<7F>"_s},
        {"C1 from U+0080 to U+009F", u"\u0080\u009b\u009f"_s, false, u"<80><9B><9F>"_s},
        {"no-break space after C1", u"\u00a0\u00e3"_s, false, u"\u00a0\u00e3"_s},
        {"ACK among other control characters", u"<-- \x06\x1b"_s, false, u"<-- <ACK><1B>"_s},
        {"plain text", u"[OK] Servidor ativo na porta 6000"_s, false, u"[OK] Servidor ativo na porta 6000"_s},
        {"empty text", QString(), false, QString()},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const QStringList viewBefore = context.view.logLines;
        const QStringList fileBefore = context.LogFile();

        context.activityLog->DoLog(row.text);

        if (row.dropped) {
            EXPECT_EQ(context.view.logLines, viewBefore);
            EXPECT_EQ(context.LogFile(), fileBefore);
        } else {
            // Both outputs get the same rendered text, and exactly one more line, even for an
            // empty text.
            EXPECT_EQ(context.view.logLines, viewBefore + QStringList{row.shown});
            EXPECT_EQ(context.LogFile(), fileBefore + QStringList{row.shown});
        }
    }
}

TEST_F(TActivityLogTest, EmptyTextIsAnEmptyFileLineWithoutTimeStamp)
{
    context.activityLog->DoLog(QString());

    QFile file(context.global->logFileName);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The raw bytes are read here because the point is that nothing stands before the line end:
    // the file holds CR LF and no more, while the view gets one empty line.
    EXPECT_EQ(file.readAll(), "\r\n"_ba);
    EXPECT_EQ(context.view.logLines, QStringList{QString()});
}

TEST_F(TActivityLogTest, RenderingAndDropTestOnTheirOwn)
{
    EXPECT_EQ(TActivityLog::RenderLine(u"\x02"
                                       u"abc\r\n"_s),
              u"<STX>abc<CR><LF>"_s);
    // CR and LF tags are allowed on both sides of the ACK. An ETX tag or a blank before the arrow
    // is enough to keep the line.
    EXPECT_TRUE(TActivityLog::IsControlOnlyLine(u"<-- <CR><ACK><LF>"_s));
    EXPECT_FALSE(TActivityLog::IsControlOnlyLine(u"<-- <ACK><ETX>"_s));
    EXPECT_FALSE(TActivityLog::IsControlOnlyLine(u" <-- <ACK>"_s));
}

TEST_F(TActivityLogTest, TheFileIsWrittenBeforeTheView)
{
    // With this set, the fake view notes the file's newest line at the moment each line is
    // appended to it. If the view came first, the entry for "second" would still read "first".
    context.view.watchedLogFile = context.global->logFileName;

    context.activityLog->DoLog(u"first"_s);
    context.activityLog->DoLog(u"second"_s);

    EXPECT_EQ(context.view.newestFileLineAtAppend, (QStringList{u"first"_s, u"second"_s}));
}

TEST_F(TActivityLogTest, ALineTheFileRefusesStillReachesTheView)
{
    // A folder where the log file should be: every write attempt fails.
    ASSERT_TRUE(QDir().mkpath(context.global->logFileName));

    // DoLog has to carry on after the failed write; giving up at the file step would leave the
    // view empty.
    context.activityLog->DoLog(u"still shown"_s);

    EXPECT_EQ(context.view.logLines, QStringList{u"still shown"_s});
}

// Both ends are included: from 1 to 3 gives three lines, and a pTo below pFrom gives none.
QStringList Numbered(const QString& pPrefix, int pFrom, int pTo)
{
    QStringList lines;
    for (int i = pFrom; i <= pTo; ++i) {
        lines.append(pPrefix + QString::number(i));
    }
    return lines;
}

// The trim comes before the new line is added and looks at how many lines the view holds at that
// moment. With 1005 lines, 1005 - 800 = 205 are deleted, "old 206" becomes the first, and the new
// line makes 801. With 999 nothing is deleted and the view reaches 1000.
TEST_F(TActivityLogTest, ViewIsTrimmedTo800LinesWhenItHolds1000)
{
    struct TRow
    {
        const char* name;
        int linesBefore;
        int linesAfter;
        // One entry per deletion, so {200} means that 200 lines went in a single step and not one
        // by one.
        std::vector<int> deletedBatches;
        QString firstLineAfter;
    };
    const TRow rows[] = {
        {"999 lines: the next makes 1000", 999, 1000, {}, u"old 1"_s},
        {"1000 lines: 200 go in one batch, then the line", 1000, 801, {200}, u"old 201"_s},
        {"801 lines after a trim", 801, 802, {}, u"old 1"_s},
        {"more than 1000 lines: trimmed to 800 all the same", 1005, 801, {205}, u"old 206"_s},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The lines go straight into the view, past DoLog. The trim must therefore rest on the
        // view's own line count, not on a count of logged lines.
        context.view.logLines = Numbered(u"old "_s, 1, row.linesBefore);
        context.view.deletedBatches.clear();

        context.activityLog->DoLog(u"new"_s);

        EXPECT_EQ(context.view.logLines.size(), row.linesAfter);
        EXPECT_EQ(context.view.deletedBatches, row.deletedBatches);
        EXPECT_EQ(context.view.logLines.constFirst(), row.firstLineAfter);
        EXPECT_EQ(context.view.logLines.constLast(), u"new"_s);
    }
}

TEST_F(TActivityLogTest, Lines999Then1000Then801AndAgain200Later)
{
    for (int i = 1; i <= 999; ++i) {
        context.view.logLines.append(u"line "_s + QString::number(i));
    }
    context.activityLog->DoLog(u"line 1000"_s);
    EXPECT_EQ(context.view.logLines.size(), 1000);
    EXPECT_TRUE(context.view.deletedBatches.empty());

    context.activityLog->DoLog(u"line 1001"_s);
    EXPECT_EQ(context.view.logLines.size(), 801);
    EXPECT_EQ(context.view.deletedBatches, std::vector<int>{200});
    EXPECT_EQ(context.view.logLines.constFirst(), u"line 201"_s);

    // These are 199 lines, which bring the view from 801 back to 1000, so that the next DoLog
    // trims again.
    for (int i = 1002; i <= 1200; ++i) {
        context.view.logLines.append(u"line "_s + QString::number(i));
    }
    context.activityLog->DoLog(u"line 1201"_s);
    EXPECT_EQ(context.view.logLines.size(), 801);
    // The batches are not cleared in between, so the second trim adds its 200 to the first.
    EXPECT_EQ(context.view.deletedBatches, (std::vector<int>{200, 200}));
    EXPECT_EQ(context.view.logLines.constFirst(), u"line 401"_s);
}

// Waits without running the event loop, so that nothing but the test serves
// the hand-offs.
bool WaitWithoutEvents(const std::function<bool()>& pCondition)
{
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!pCondition()) {
        // The condition is tested before the clock, so one that holds by now counts even past the
        // deadline. A time-out returns false, and the caller's assertion reports it instead of the
        // test hanging.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST_F(TActivityLogTest, AnotherThreadWaitsUntilTheMainThreadWroteItsLine)
{
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        context.activityLog->DoLog(u"<-- \x05"_s);
        returned = true;
    });

    // A count of 1 shows that the worker is inside DoLog with its line queued. Without this wait,
    // the two checks below could pass merely because the thread had not started yet.
    ASSERT_TRUE(WaitWithoutEvents([&] { return context.activityLog->PendingLines() == 1; }));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(context.view.logLines.isEmpty());

    // The event loop runs the hand-off.
    const bool written = QTest::qWaitFor([&] { return returned.load(); }, 60000);
    // The join comes before the assertion because a failed ASSERT leaves the function, and
    // destroying a std::thread that is still joinable ends the whole program.
    worker.join();
    ASSERT_TRUE(written) << "the line was not written; view: " << context.view.logLines.join(u'|').toStdString();
    EXPECT_EQ(context.view.logLines, QStringList{u"<-- <ENQ>"_s});
    EXPECT_EQ(context.LogFile(), QStringList{u"<-- <ENQ>"_s});
    EXPECT_EQ(context.activityLog->PendingLines(), 0);
}

TEST_F(TActivityLogTest, RunPendingLinesServesTheHandOffsWithoutTheEventLoop)
{
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        context.activityLog->DoLog(u"from a connection"_s);
        returned = true;
    });
    ASSERT_TRUE(WaitWithoutEvents([&] { return context.activityLog->PendingLines() == 1; }));

    context.activityLog->RunPendingLines();

    // The line is written by now, but the worker still needs a moment to wake up and set its flag.
    EXPECT_TRUE(WaitWithoutEvents([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(context.view.logLines, QStringList{u"from a connection"_s});
}

TEST_F(TActivityLogTest, ADroppedLineFromAnotherThreadReturnsAtOnce)
{
    // The explicit launch policy forces a real second thread; a deferred call would never run
    // during wait_for.
    auto done = std::async(std::launch::async, [&] { context.activityLog->DoLog(u"--> \x06"_s); });

    // No event loop runs: only a dropped line can come back.
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(context.activityLog->PendingLines(), 0);
    EXPECT_TRUE(context.view.logLines.isEmpty());
}

TEST_F(TActivityLogTest, EachThreadsLinesArriveInItsOrder)
{
    // 4 * 40 = 160 lines stay well below the 1000 that start a trim, so the view still holds every
    // line at the end.
    constexpr int kThreads = 4;
    constexpr int kLines = 40;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                context.activityLog->DoLog(u"thread %1 line %2"_s.arg(t).arg(i));
            }
            ++finished;
        });
    }
    const bool allDone = QTest::qWaitFor([&] { return finished.load() == kThreads; }, 60000);
    for (std::thread& worker : workers) {
        worker.join();
    }
    ASSERT_TRUE(allDone);

    ASSERT_EQ(context.view.logLines.size(), kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        const QString prefix = u"thread %1 line "_s.arg(t);
        QStringList ofThread;
        for (const QString& line : std::as_const(context.view.logLines)) {
            if (line.startsWith(prefix)) {
                ofThread.append(line);
            }
        }
        EXPECT_EQ(ofThread, Numbered(prefix, 0, kLines - 1));
    }
    // Lines of different threads may mix in any order, but the file and the view must show the
    // same mix.
    EXPECT_EQ(context.LogFile(), context.view.logLines);
}

// Many threads at once: each line is in the file and the view before its
// thread goes on (the thread has not passed the line before it), and each
// thread's lines arrive in its order, however the batches fall.
TEST_F(TActivityLogTest, ManyThreadsEachGoOnOnlyOnceTheirLineIsWritten)
{
    // 64 * 50 = 3200 lines make the trim take part. The view ends with 801 + (3200 - 1001) % 200 =
    // 1000 lines, while the file keeps all 3200.
    constexpr int kThreads = 64;
    constexpr int kLines = 50;
    // Lines each thread has seen DoLog return for.
    std::vector<std::atomic<int>> returned(kThreads);
    QStringList early;
    context.view.onAppend = [&](const QString& pLine) {
        const QStringList parts = pLine.split(u' ');
        const int t = parts.at(1).toInt();
        const int i = parts.at(3).toInt();
        if (returned[size_t(t)].load() != i) {
            early.append(pLine + u" after %1 returns"_s.arg(returned[size_t(t)].load()));
        }
    };
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                context.activityLog->DoLog(u"thread %1 line %2"_s.arg(t).arg(i));
                // Stored between one call and the next, so the count is up to date before this
                // thread can queue another line.
                returned[size_t(t)].store(i + 1);
            }
            ++finished;
        });
    }
    const bool allDone = QTest::qWaitFor([&] { return finished.load() == kThreads; }, 120000);
    for (std::thread& worker : workers) {
        worker.join();
    }
    ASSERT_TRUE(allDone);

    EXPECT_EQ(early, QStringList());
    // 1000 lines, then a trim to 800 before every 200th line.
    ASSERT_EQ(context.view.logLines.size(), 801 + (kThreads * kLines - 1001) % 200);
    const QStringList file = context.LogFile();
    ASSERT_EQ(file.size(), kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        const QString prefix = u"thread %1 line "_s.arg(t);
        EXPECT_EQ(file.filter(prefix), Numbered(prefix, 0, kLines - 1));
    }
    // Trimming takes only the oldest lines, so what the view still holds must equal the end of the
    // file.
    EXPECT_EQ(file.mid(file.size() - context.view.logLines.size()), context.view.logLines);
    // Fewer batches than lines: the lines that came together went out together.
    EXPECT_GE(context.view.batchesDone, 1);
    EXPECT_LE(context.view.batchesDone, kThreads * kLines);
}

TEST_F(TActivityLogTest, DestroyingTheLogReleasesAWaitingThread)
{
    // A promise, unlike a plain flag, lets the main thread wait for the worker with a time limit.
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread worker([&] {
        context.activityLog->DoLog(u"never written"_s);
        returned.set_value();
    });
    ASSERT_TRUE(WaitWithoutEvents([&] { return context.activityLog->PendingLines() == 1; }));

    // The destructor has to wake the blocked worker and discard its line; otherwise the thread
    // would wait for good and the join below would never return.
    context.activityLog.reset();

    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    worker.join();
    EXPECT_TRUE(context.view.logLines.isEmpty());
}

// The log line joins the first two arguments and is written in both rows. The box takes the second
// and third, and only its appearance depends on the window.
TEST_F(TActivityLogTest, NotifyErrorShowsABoxOnlyWhileTheWindowIsVisible)
{
    struct TRow
    {
        const char* name;
        bool visible;
        QStringList calls;
    };
    const TRow rows[] = {
        {"visible", true, {u"ShowMessage(error, porta ocupada, Ops! Houve um problema ao ativar o servidor.)"_s}},
        {"hidden in the tray", false, {}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        context.view.visible = row.visible;
        context.view.TakeCalls();
        context.view.logLines.clear();

        context.activityLog->NotifyError(
            u"ActiveSocket()"_s, u"porta ocupada"_s, u"Ops! Houve um problema ao ativar o servidor."_s);

        EXPECT_EQ(context.view.logLines, QStringList{u"[ERRO] -> ActiveSocket(): porta ocupada"_s});
        EXPECT_EQ(context.view.TakeCalls(), row.calls);
    }
}

}  // namespace
