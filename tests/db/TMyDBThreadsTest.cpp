/*
 * Runs database work from several threads at once and proves by counting that every statement gets
 * its own outcome. The first two tests share one TMyDB behind a mutex while a further thread keeps
 * dropping and renewing its connection; the third gives each thread a connection of its own and
 * shares only the TStatementWatch. Workers record outcomes in atomic counters, and the totals are
 * compared on the test's own thread after all joins, when no counter can still change.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TLisTestDatabase.h"
#include "TMyDBTestSupport.h"
#include "db/TDataSet.h"
#include "db/TMyDB.h"
#include "db/TStatementWatch.h"

namespace {

// Connection threads share the one TMyDB under a process-wide lock, while the
// window's thread reconnects now and then; each keeps its dataset after the
// lock is released.
TEST(TMyDBThreads, QueriesFromSeveralThreadsUnderOneLock)
{
    TLisTestDatabase::KeepEngineLoaded();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logFolder = dir.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(logFolder));
    TMyDB db(
        TLisTestDatabase::EmbeddedInfo(dir.filePath(QStringLiteral("lis.fdb"))), QStringLiteral("myDB.txt"), logFolder);
    QString error;
    ASSERT_TRUE(TLisTestDatabase::Build(db, error)) << error.toStdString();

    std::mutex dbLock;
    std::atomic<int> found{0};
    std::atomic<int> failed{0};
    std::atomic<int> queries{0};
    std::atomic<bool> stop{false};
    const QString query = QStringLiteral("select ped_urg, cli_nom from ped_pedidos ped join cli_clientes cli on "
                                         "cli.cli_cod = ped.cli_cod where ped.ped_cod_vis = '1000002'");
    // Three threads of 15 rounds make the 45 results expected below.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                std::unique_ptr<TDataSet> rows;
                {
                    std::lock_guard guard(dbLock);
                    // The parity flips the second argument from round to round and between
                    // neighbouring threads: in round 0, threads 0 and 2 pass true and thread 1
                    // passes false.
                    rows = db.Select(query, (i + t) % 2 == 0);
                }
                // Read without the lock, so the window thread may be disconnecting db at this
                // moment: the dataset has to stay readable without its connection. A null result
                // stops at the first operand and counts as failed.
                if (rows && rows->RecordCount() == 1 && rows->FieldByName(u"ped_urg").AsString() == u"Y"
                    && rows->FieldByName(u"cli_nom").AsString() == u"MARIA APARECIDA") {
                    ++found;
                } else {
                    ++failed;
                }
                // Counted whether the query succeeded or not, because the window thread paces
                // itself by this number; counting successes alone would stall the reconnects after
                // a failure.
                ++queries;
            }
        });
    }
    // A reconnect after every two queries: the lock is not fair, and a window
    // thread that took it again at once would starve the connection threads.
    std::thread window([&] {
        int seen = 0;
        while (!stop) {
            // With seen at 0 the first reconnect waits for two queries. If the counter stands at 5
            // by then, seen becomes 5 and the next reconnect waits for 7.
            if (queries.load() < seen + 2) {
                std::this_thread::yield();
                continue;
            }
            // Taken before the lock, so queries that finish while this thread waits for it already
            // count towards the next reconnect.
            seen = queries.load();
            std::lock_guard guard(dbLock);
            db.Disconnect();
            db.IsOK(false);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Set only after the workers have ended, so that reconnects can fall between any of their
    // queries. The window loop polls without blocking on a condition and therefore notices the
    // flag by itself.
    stop = true;
    window.join();
    EXPECT_EQ(found, 45);
    EXPECT_EQ(failed, 0);
}

// The same, with statements that outlive the time-out among them: each of
// those is cancelled and logged, every other one is answered, whichever thread
// runs it and whenever the window's thread reconnects.
TEST(TMyDBThreads, LongStatementsAreCancelledWhileThreadsTakeTurns)
{
    TLisTestDatabase::KeepEngineLoaded();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logFolder = dir.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(logFolder));
    TMyDB db(
        TLisTestDatabase::EmbeddedInfo(dir.filePath(QStringLiteral("lis.fdb"))), QStringLiteral("myDB.txt"), logFolder);
    QString error;
    ASSERT_TRUE(TLisTestDatabase::Build(db, error)) << error.toStdString();
    // Drops whatever Build may have logged: the line count at the end must cover the threads'
    // statements alone.
    QFile::remove(logFolder + QStringLiteral("/myDB.txt"));
    // Set after Build, so that creating the test database does not run under this short limit. The
    // 300 here are the 0,3 s of the log text checked below.
    db.SetStatementTimeout(300);

    std::mutex dbLock;
    std::atomic<int> answered{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> wrong{0};
    std::atomic<int> queries{0};
    std::atomic<bool> stop{false};
    const QString query = QStringLiteral("select ped_urg from ped_pedidos where ped_cod_vis = '1000002'");
    const QString longSelect = CountingSelect(kLongCount);
    const QString longExec = CountingExec(kLongCount);
    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Held for the whole round, unlike in the test above, so a long statement keeps
                // the other threads and the reconnects waiting until it is cancelled.
                std::lock_guard guard(dbLock);
                // Six consecutive values of i meet each remainder twice, whatever t is: thread 1
                // runs the cases 1, 2, 0, 1, 2, 0. Over four threads that makes eight rounds of
                // each case.
                switch ((i + t) % 3) {
                case 0: {
                    const std::unique_ptr<TDataSet> rows = db.Select(longSelect, true);
                    // A null dataset counts as a cancellation here even if the statement failed
                    // for another reason; the log check at the end tells the two apart.
                    ++(rows ? wrong : cancelled);
                    break;
                }
                case 1:
                    ++(db.Exec(longExec, false) ? wrong : cancelled);
                    break;
                default: {
                    // In this case i + t is 2, 5 or 8, so the second argument still takes both
                    // values.
                    const std::unique_ptr<TDataSet> rows = db.Select(query, (i + t) % 2 == 0);
                    ++(rows && rows->RecordCount() == 1 && rows->FieldByName(u"ped_urg").AsString() == u"Y" ? answered
                                                                                                            : wrong);
                    break;
                }
                }
                ++queries;
            }
        });
    }
    std::thread window([&] {
        int seen = 0;
        while (!stop) {
            if (queries.load() < seen + 3) {
                std::this_thread::yield();
                continue;
            }
            seen = queries.load();
            std::lock_guard guard(dbLock);
            db.Disconnect();
            db.IsOK(false);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    stop = true;
    window.join();
    EXPECT_EQ(wrong, 0);
    // Of 24 rounds, 8 run the short query and 16 a long statement. The product is formed before
    // the division, so nothing is rounded away.
    EXPECT_EQ(answered, kThreads * kRounds / 3);
    EXPECT_EQ(cancelled, kThreads * kRounds * 2 / 3);
    const QStringList lines = ReadLogLines(logFolder + QStringLiteral("/myDB.txt"));
    // Two log lines belong to each cancelled statement, 32 in all, so a further error from any
    // thread shows up as a surplus line.
    EXPECT_EQ(lines.size(), 2 * cancelled) << lines.join(u'\n').toStdString();
    int cancelLines = 0;
    for (const QString& line : lines) {
        cancelLines += line.contains(QStringLiteral("consulta cancelada após 0,3 s sem resposta do banco de dados"));
    }
    // One line of each pair names the time-out, which makes 16 and confirms that the null and
    // false results came from cancellations.
    EXPECT_EQ(cancelLines, cancelled);
}

// One watch shared by threads that register, are cancelled and unregister at
// the same time, each on a connection of its own that goes on serving.
TEST(TMyDBThreads, OneWatchForManyThreads)
{
    TLisTestDatabase::KeepEngineLoaded();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("watch.fdb"));
    {
        // This connection lives only in this block and is gone before the threads open the same
        // file.
        TMyDB creator(TLisTestDatabase::EmbeddedInfo(path), QStringLiteral("myDB.txt"), dir.path());
        ASSERT_TRUE(creator.IsOK(true)) << creator.LastError().toStdString();
    }
    // Used by the guards of all threads, so it has to outlive them; the joins below see to that.
    TStatementWatch watch;
    std::atomic<int> cancelled{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            TMyDB mine(TLisTestDatabase::EmbeddedInfo(path), QStringLiteral("myDB.txt"), dir.path());
            for (int i = 0; i < 10; ++i) {
                Firebird::IAttachment* attachment = mine.Attachment();
                {
                    // Every other guard outlives its deadline; the others end long before theirs.
                    const bool late = i % 2 == 0;
                    TStatementWatch::TGuard guard(
                        watch, attachment, late ? std::chrono::milliseconds(1) : std::chrono::milliseconds(60000));
                    if (late) {
                        // Bounds the wait: if the cancellation never comes, the loop ends and the
                        // total falls short instead of the test hanging.
                        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                        while (!guard.Cancelled() && std::chrono::steady_clock::now() < deadline) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        // Adds one only for a guard that was cancelled and not aborted. The late
                        // rounds are i = 0, 2, 4, 6 and 8, five for each of four threads, hence
                        // 20.
                        cancelled += guard.Cancelled() && !guard.Aborted();
                    }
                }
                // Runs after the guard is gone, on the connection whose attachment was just
                // cancelled: a cancellation that lingered would hit this query and lower the total
                // of 40.
                answered += mine.Select(QStringLiteral("select 1 as n from rdb$database"), true) != nullptr;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(cancelled, 20);
    EXPECT_EQ(answered, 40);
}

}  // namespace
