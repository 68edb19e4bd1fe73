#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "TLisTestDatabase.h"
#include "TMyDBTestSupport.h"
#include "db/EMyDBError.h"
#include "db/TDataSet.h"
#include "db/TFbClient.h"
#include "db/TMyDB.h"
#include "db/TStatementWatch.h"

// A statement that outlives the time-out is cancelled and fails as any
// statement that cannot run; the connection goes on serving.

namespace {

using namespace Qt::Literals::StringLiterals;

const QString kLogName = u"myDB.txt"_s;
const QString kQuick = u"select cod from itens order by cod"_s;

// Runs pWork on a thread of its own and waits for it at most pLimit; false
// when it was still running then (it is joined all the same: every statement
// of these tests ends by itself).
bool FinishesWithin(std::chrono::seconds pLimit, const std::function<void()>& pWork)
{
    std::packaged_task<void()> task(pWork);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    const bool inTime = done.wait_for(pLimit) == std::future_status::ready;
    worker.join();
    return inTime;
}

// Waits for pCondition at most pLimit, trying every few milliseconds.
bool Eventually(std::chrono::seconds pLimit, const std::function<bool()>& pCondition)
{
    const auto deadline = std::chrono::steady_clock::now() + pLimit;
    while (!pCondition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TMyDBStatementTimeoutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Threaded: ThreadSanitizer stops a process that unloads the engine.
        TLisTestDatabase::KeepEngineLoaded();
        ASSERT_TRUE(dir.isValid());
        logFolder = dir.filePath(u"logs"_s);
        ASSERT_TRUE(QDir().mkpath(logFolder));
        db = std::make_unique<TMyDB>(
            TMyDBInfo{u"/3050"_s, dir.filePath(u"timeout.fdb"_s), u"SYSDBA"_s, QString()}, kLogName, logFolder);
        ASSERT_TRUE(db->IsOK(true)) << db->LastError().toStdString();
        ASSERT_TRUE(db->Exec(u"create table itens (cod integer not null primary key)"_s, false));
        ASSERT_TRUE(db->Exec(u"insert into itens select rdb$relation_id from rdb$relations where rdb$relation_id < 3"_s,
                             false));
        QFile::remove(LogFile());
    }

    QString LogFile() const { return logFolder + u'/' + kLogName; }
    QStringList LogLines() const { return ReadLogLines(LogFile()); }

    void ExpectQuickWorks()
    {
        const std::unique_ptr<TDataSet> rows = db->Select(kQuick, true);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->RecordCount(), 3);
    }

    QTemporaryDir dir;
    QString logFolder;
    std::unique_ptr<TMyDB> db;
};

TEST(TMyDBStatementTimeout, DefaultIsTenSecondsAndAtLeastOneMillisecond)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    TMyDB db(TMyDBInfo{u"/3050"_s, folder.filePath(u"x.fdb"_s), u"SYSDBA"_s, QString()}, kLogName, folder.path());
    EXPECT_EQ(db.StatementTimeout(), 10000);
    db.SetStatementTimeout(300);
    EXPECT_EQ(db.StatementTimeout(), 300);
    db.SetStatementTimeout(1);
    EXPECT_EQ(db.StatementTimeout(), 1);
    db.SetStatementTimeout(0);
    EXPECT_EQ(db.StatementTimeout(), 1);
    db.SetStatementTimeout(-5);
    EXPECT_EQ(db.StatementTimeout(), 1);
}

TEST(TMyDBStatementTimeout, CancelledTextNamesTheTimeOutInSeconds)
{
    const struct
    {
        int milliseconds;
        const char* seconds;
    } cases[] = {
        {10000, "10"},
        {1000, "1"},
        {1500, "1,5"},
        {300, "0,3"},
        {999, "0,999"},
        {1001, "1,001"},
        {1, "0,001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        EXPECT_EQ(TMyDB::CancelledText(c.milliseconds),
                  u"consulta cancelada após %1 s sem resposta do banco de dados"_s.arg(QLatin1StringView(c.seconds)));
    }
}

TEST_F(TMyDBStatementTimeoutTest, LongStatementIsCancelledAndTheConnectionGoesOn)
{
    struct TCase
    {
        const char* name;
        QString sql;
        QString prefix;
        // Runs the statement; true when it failed as a statement that cannot run.
        std::function<bool(TMyDB&, const QString&)> run;
    };
    const TCase cases[] = {
        {"select into a new dataset",
         CountingSelect(kLongCount),
         u"TMyTransaction.Select() -> Erro:"_s,
         [](TMyDB& pDB, const QString& pSQL) { return pDB.Select(pSQL, true) == nullptr; }},
        {"select into the caller's dataset",
         CountingSelect(kLongCount),
         u"TMyTransaction.Select() -> Erro:"_s,
         [](TMyDB& pDB, const QString& pSQL) {
             TDataSet rows;
             pDB.Select(pSQL, rows, true);
             return rows.RecordCount() == 0;
         }},
        {"exec",
         CountingExec(kLongCount),
         u"TMyTransaction.Exec() -> Erro:"_s,
         [](TMyDB& pDB, const QString& pSQL) { return !pDB.Exec(pSQL, false); }},
    };
    db->SetStatementTimeout(300);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(LogFile());
        bool failed = false;
        ASSERT_TRUE(FinishesWithin(std::chrono::seconds(60), [&] { failed = c.run(*db, c.sql); }));
        EXPECT_TRUE(failed);
        // The server was there: the request reached it and the connection stays.
        EXPECT_TRUE(db->Connected());
        const QStringList lines = LogLines();
        ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines[0],
                  c.prefix
                      + u"consulta cancelada após 0,3 s sem resposta do banco de dados (operation was cancelled)"_s);
        EXPECT_EQ(lines[1], u"SQL: "_s + c.sql);
        ExpectQuickWorks();
        EXPECT_EQ(LogLines().size(), 2);
    }
}

TEST_F(TMyDBStatementTimeoutTest, StatementWithinTheTimeOutIsNotCancelled)
{
    db->SetStatementTimeout(5000);
    ExpectQuickWorks();
    const std::unique_ptr<TDataSet> counted = db->Select(CountingSelect(1000), true);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->FieldByName(u"n").AsString(), u"1000"_s);
    EXPECT_TRUE(db->Exec(CountingExec(1000), false));
    TDataSet rows;
    db->Select(kQuick, rows, true);
    EXPECT_EQ(rows.RecordCount(), 3);
    EXPECT_TRUE(LogLines().isEmpty()) << LogLines().join(u'\n').toStdString();
}

// A call that goes on after the cancellation (here the attachment refuses
// cancellations, as a stopped server never handles them) is ended by closing
// its connection; the next statement connects anew. Select's transaction was
// open on the closed connection: its release fails, and that failure reaches
// the caller as for any connection lost inside a transaction.
TEST_F(TMyDBStatementTimeoutTest, StatementThatIgnoresTheCancellationLosesItsConnection)
{
    struct TCase
    {
        const char* name;
        QString sql;
        QString prefix;
        bool releaseFails;
        std::function<bool(TMyDB&, const QString&)> run;
    };
    const TCase cases[] = {
        {"select",
         CountingSelect(kLongCount),
         u"TMyTransaction.Select() -> Erro:"_s,
         true,
         [](TMyDB& pDB, const QString& pSQL) { return pDB.Select(pSQL, true) == nullptr; }},
        {"exec",
         CountingExec(kLongCount),
         u"TMyTransaction.Exec() -> Erro:"_s,
         false,
         [](TMyDB& pDB, const QString& pSQL) { return !pDB.Exec(pSQL, false); }},
    };
    db->SetStatementTimeout(300);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(LogFile());
        {
            TFbStatus status;
            db->Attachment()->cancelOperation(&status, fb_cancel_disable);
        }
        bool failed = false;
        QString releaseError;
        ASSERT_TRUE(FinishesWithin(std::chrono::seconds(60), [&] {
            try {
                failed = c.run(*db, c.sql);
            } catch (const EMyDBError& error) {
                releaseError = error.Message();
            }
        }));
        if (c.releaseFails) {
            EXPECT_EQ(releaseError, u"connection shutdown"_s);
        } else {
            EXPECT_TRUE(failed);
            EXPECT_EQ(releaseError, QString());
        }
        EXPECT_FALSE(db->Connected());
        const QStringList lines = LogLines();
        ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines[0],
                  c.prefix + u"consulta cancelada após 0,3 s sem resposta do banco de dados (connection shutdown)"_s);
        EXPECT_EQ(lines[1], u"SQL: "_s + c.sql);
        ExpectQuickWorks();
        EXPECT_TRUE(db->Connected());
    }
}

// A deadline that passes between calls leaves nothing behind for the next one.
TEST_F(TMyDBStatementTimeoutTest, DeadlineWhileIdleDoesNotFailTheNextStatement)
{
    Firebird::IAttachment* attachment = db->Attachment();
    TStatementWatch watch;
    {
        TStatementWatch::TGuard guard(watch, attachment, std::chrono::milliseconds(1));
        ASSERT_TRUE(Eventually(std::chrono::seconds(30), [&] { return guard.Cancelled(); }));
        EXPECT_FALSE(guard.Aborted());
    }
    ExpectQuickWorks();
    EXPECT_TRUE(LogLines().isEmpty()) << LogLines().join(u'\n').toStdString();
}

// A guard on no connection (none was open) watches nothing.
TEST(TMyDBStatementTimeout, GuardWithoutAttachmentIsNeverCancelled)
{
    TStatementWatch watch;
    TStatementWatch::TGuard guard(watch, nullptr, std::chrono::milliseconds(1));
    EXPECT_FALSE(guard.Cancelled());
    EXPECT_FALSE(guard.Aborted());
}

}  // namespace
