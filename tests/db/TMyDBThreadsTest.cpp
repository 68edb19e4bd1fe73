#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TLisTestDatabase.h"
#include "db/TDataSet.h"
#include "db/TMyDB.h"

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
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                std::unique_ptr<TDataSet> rows;
                {
                    std::lock_guard guard(dbLock);
                    rows = db.Select(query, (i + t) % 2 == 0);
                }
                if (rows && rows->RecordCount() == 1 && rows->FieldByName(u"ped_urg").AsString() == u"Y"
                    && rows->FieldByName(u"cli_nom").AsString() == u"MARIA APARECIDA") {
                    ++found;
                } else {
                    ++failed;
                }
                ++queries;
            }
        });
    }
    // A reconnect after every two queries: the lock is not fair, and a window
    // thread that took it again at once would starve the connection threads.
    std::thread window([&] {
        int seen = 0;
        while (!stop) {
            if (queries.load() < seen + 2) {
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
    EXPECT_EQ(found, 45);
    EXPECT_EQ(failed, 0);
}

}  // namespace
