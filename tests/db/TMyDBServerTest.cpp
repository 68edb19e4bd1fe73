#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <signal.h>

#include "TLisTestDatabase.h"
#include "TMyDBTestSupport.h"
#include "db/EMyDBError.h"
#include "db/TDataSet.h"
#include "db/TFbClient.h"
#include "db/TMyDB.h"
#include "db/TMyTransaction.h"

namespace {

const QString kLogName = QStringLiteral("myDB.txt");
// The small table is enough for this query, which returns five rows there.
const QString kQuery = QStringLiteral("select apa_cod, apa_dsc from apa_aparelhos order by apa_cod");

// An unreadable file gives an empty string, which SetUp turns into a failed assertion. Trimming
// removes the line end, which would otherwise become part of the port or password.
QString ReadFirstLine(const QString& pFileName)
{
    QFile file(pFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readLine()).trimmed();
}

// The server process stopped (SIGSTOP) for the life of the object: it keeps
// its connections and answers nothing. It goes on (SIGCONT) at the end,
// whatever the test did.
class TStoppedServer final
{
public:
    explicit TStoppedServer(pid_t pPid)
        : pid(pPid)
    {
        stopped = pid > 0 && kill(pid, SIGSTOP) == 0;
    }
    ~TStoppedServer()
    {
        if (stopped) {
            kill(pid, SIGCONT);
        }
    }
    TStoppedServer(const TStoppedServer&) = delete;
    TStoppedServer& operator=(const TStoppedServer&) = delete;

    bool Stopped() const { return stopped; }

private:
    pid_t pid;
    bool stopped = false;
};

// Runs pWork on a thread of its own and waits for it at most pLimit; false
// when it was still running then. It is joined all the same, once pRelease has
// run (which lets a stopped server go on).
bool FinishesWithin(std::chrono::seconds pLimit,
                    const std::function<void()>& pWork,
                    const std::function<void()>& pRelease)
{
    std::packaged_task<void()> task(pWork);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    const bool inTime = done.wait_for(pLimit) == std::future_status::ready;
    pRelease();
    worker.join();
    return inTime;
}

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

// The private server that the CTest fixture started (scripts/firebird-server).
class TMyDBServerTest : public ::testing::Test
{
protected:
    // The start has to come before the port and password are read. It must also succeed when the
    // server is already up, as the previous test's TearDown leaves it. A failed assertion here
    // skips the test body, but TearDown still runs.
    void SetUp() override
    {
        serverDir = qEnvironmentVariable("QUILLON_FB_SERVER_DIR");
        script = qEnvironmentVariable("QUILLON_FB_SERVER_SCRIPT");
        ASSERT_FALSE(serverDir.isEmpty()) << "run through ctest: the fixture starts the server";
        ASSERT_TRUE(RunScript(QStringLiteral("start")));
        port = ReadFirstLine(serverDir + QStringLiteral("/port"));
        password = ReadFirstLine(serverDir + QStringLiteral("/password"));
        ASSERT_FALSE(port.isEmpty());
        ASSERT_FALSE(password.isEmpty());
        ASSERT_TRUE(dir.isValid());
        logFolder = dir.filePath(QStringLiteral("logs"));
        ASSERT_TRUE(QDir().mkpath(logFolder));
        info = TMyDBInfo{QStringLiteral("127.0.0.1/") + port,
                         dir.filePath(QStringLiteral("lis.fdb")),
                         QStringLiteral("SYSDBA"),
                         password};
    }

    void TearDown() override
    {
        // Leave the server running for the next test, whatever this one did.
        RunScript(QStringLiteral("start"));
    }

    // True only if the script ended by itself within 60 seconds with exit code 0. A script that
    // cannot be started also gives false. The exit status is checked first because the exit code
    // means nothing after a crash.
    bool RunScript(const QString& pAction)
    {
        QProcess process;
        process.start(script, {pAction, serverDir});
        if (!process.waitForFinished(60000)) {
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // A failed assertion in this helper leaves only the helper; the calling test goes on with its
    // next line.
    void BuildDatabase(TMyDB& pDB)
    {
        QString error;
        ASSERT_TRUE(TLisTestDatabase::Build(pDB, error)) << error.toStdString();
    }

    // Enough for the paths that only need a connection and a table: every
    // commit over the server waits for the disk.
    void BuildSmallDatabase(TMyDB& pDB)
    {
        ASSERT_TRUE(pDB.IsOK(true)) << pDB.LastError().toStdString();
        ASSERT_TRUE(pDB.Exec(QStringLiteral("create table apa_aparelhos (apa_cod integer not null primary key, "
                                            "apa_dsc varchar(70) not null)"),
                             false));
        // The rows are borrowed from the system tables: relation numbers 0 to 4 give the five
        // records that later tests count.
        ASSERT_TRUE(pDB.Exec(QStringLiteral("insert into apa_aparelhos select rdb$relation_id, rdb$relation_name "
                                            "from rdb$relations where rdb$relation_id < 5"),
                             false));
    }

    QStringList LogLines() const { return ReadLogLines(logFolder + u'/' + kLogName); }

    pid_t ServerPid() const
    {
        return static_cast<pid_t>(ReadFirstLine(serverDir + QStringLiteral("/server.pid")).toInt());
    }

    QString serverDir;
    QString script;
    QString port;
    QString password;
    QTemporaryDir dir;
    QString logFolder;
    TMyDBInfo info;
};

TEST_F(TMyDBServerTest, HostAndPortReachTheServer)
{
    // The log folder belongs to this test's temporary folder, so the lines read back come from
    // this test alone.
    TMyDB db(info, kLogName, logFolder);
    EXPECT_EQ(TMyDB::ConnectionString(info), QStringLiteral("127.0.0.1/%1:%2").arg(port, info.database));
    // The file does not exist yet: the server reports it, and IsOK(true) creates it there.
    EXPECT_FALSE(db.IsOK(false));
    BuildDatabase(db);

    // Joining the row for the current connection in mon$attachments makes the server itself say
    // how this query reached it. TCPv4 shows that it came over the network and not through the
    // embedded engine. The accented name checks that text crosses the connection unharmed.
    const std::unique_ptr<TDataSet> rows = db.Select(
        QStringLiteral("select cli_nom, mon$remote_protocol as protocol from cli_clientes cross join mon$attachments "
                       "where cli_cod = 1 and mon$attachment_id = current_connection"),
        false);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->FieldByName(u"cli_nom").AsString(), QStringLiteral("JOÃO DA SILVA SAUROS CUNHA"));
    EXPECT_EQ(rows->FieldByName(u"protocol").AsString(), QStringLiteral("TCPv4"));
    // Passing false to Select closes the connection once the rows are fetched, and the dataset
    // stays readable without it.
    EXPECT_FALSE(db.Connected());
}

TEST_F(TMyDBServerTest, WrongPasswordIsNamedInLastError)
{
    {
        // The database is created first with the right password, so that a missing file cannot be
        // the reason for the failure below. The scope ends this object before the second one
        // connects.
        TMyDB creator(info, kLogName, logFolder);
        ASSERT_TRUE(creator.IsOK(true)) << creator.LastError().toStdString();
    }
    TMyDBInfo wrong = info;
    wrong.password = QStringLiteral("errada");
    TMyDB db(wrong, kLogName, logFolder);
    EXPECT_FALSE(db.IsOK(false));
    EXPECT_TRUE(db.LastError().contains(QStringLiteral("password"))) << db.LastError().toStdString();
    const QStringList lines = LogLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("TMyDB.IsOK() -> Erro: ")));
    // The log must name the error without giving away the server's real password.
    EXPECT_FALSE(lines.join(u'\n').contains(password));
}

TEST_F(TMyDBServerTest, LostConnectionIsLoggedAndTheNextAttemptReconnects)
{
    TMyDB db(info, kLogName, logFolder);
    BuildSmallDatabase(db);
    // Passing true keeps the connection open, so the kill below hits a live one.
    ASSERT_TRUE(db.Select(kQuery, true));
    ASSERT_TRUE(db.Connected());

    ASSERT_TRUE(RunScript(QStringLiteral("kill")));
    // The loss shows up only when the next query uses the connection: Select returns null instead
    // of throwing, and Connected turns false.
    EXPECT_FALSE(db.Select(kQuery, true));
    EXPECT_FALSE(db.Connected());
    // The loss must be logged exactly once, under the transaction's name even though the query was
    // made on the database object.
    EXPECT_EQ(CountStartingWith(LogLines(), QStringLiteral("TMyTransaction.Select() -> Erro:")), 1);

    // While the server is down every attempt fails and says why.
    EXPECT_FALSE(db.IsOK(false));
    EXPECT_FALSE(db.LastError().isEmpty());
    EXPECT_FALSE(db.Select(kQuery, true));

    ASSERT_TRUE(RunScript(QStringLiteral("start")));
    EXPECT_TRUE(db.IsOK(false)) << db.LastError().toStdString();
    // The same object reconnects without being rebuilt, and the five rows are still there because
    // they were committed before the kill.
    const std::unique_ptr<TDataSet> rows = db.Select(kQuery, true);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->RecordCount(), 5);
}

TEST_F(TMyDBServerTest, ConnectionLostInsideATransactionReachesTheCallerOnRelease)
{
    TMyDB db(info, kLogName, logFolder);
    BuildSmallDatabase(db);
    std::unique_ptr<TMyTransaction> transaction = db.StartTransaction();
    // This query runs before the kill so that a transaction is really open when the connection
    // goes.
    ASSERT_TRUE(transaction->Select(kQuery));
    ASSERT_TRUE(transaction->InTransaction());

    ASSERT_TRUE(RunScript(QStringLiteral("kill")));
    EXPECT_FALSE(transaction->Select(kQuery));
    EXPECT_FALSE(db.Connected());
    // DoCommit does not throw on the lost connection; it leaves the reason in LastError, and
    // Release is what raises it to the caller.
    transaction->DoCommit();
    EXPECT_FALSE(transaction->LastError().isEmpty());
    EXPECT_THROW(transaction->Release(), EMyDBError);
    // The transaction object is let go before the database object is used to connect again.
    transaction.reset();

    ASSERT_TRUE(RunScript(QStringLiteral("start")));
    const std::unique_ptr<TDataSet> rows = db.Select(kQuery, true);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->RecordCount(), 5);
}

TEST_F(TMyDBServerTest, KillEndsEveryServerOfTheFolder)
{
    TMyDB db(info, kLogName, logFolder);
    ASSERT_TRUE(db.IsOK(true)) << db.LastError().toStdString();
    // The database must exist for the IsOK checks at the end, but no connection of this test
    // should be open during the kill.
    db.Disconnect();

    // A second server of the same folder, as a broken run may leave one: it
    // waits for the port and would take it over from the first.
    const QString root = QFileInfo(serverDir).canonicalFilePath();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both variables point into the server folder, which is what makes the second process a server
    // of that same folder. The path is canonical, so symbolic links in it are already resolved.
    environment.insert(QStringLiteral("FIREBIRD"), root);
    environment.insert(QStringLiteral("FIREBIRD_LOCK"), root + QStringLiteral("/lock"));
    QProcess stray;
    stray.setProcessEnvironment(environment);
    stray.setStandardOutputFile(QProcess::nullDevice());
    stray.setStandardErrorFile(QProcess::nullDevice());
    stray.start(QStringLiteral("/usr/sbin/firebird"), {});
    ASSERT_TRUE(stray.waitForStarted());

    ASSERT_TRUE(RunScript(QStringLiteral("kill")));
    // The script returns once every server of the folder is gone.
    stray.waitForFinished(10000);
    // QProcess notices the end of its child only while waiting or handling events, so the wait
    // above is needed before the state can be trusted.
    EXPECT_EQ(stray.state(), QProcess::NotRunning);
    // The status action fails when no server of the folder is running, so false is the wanted
    // answer here.
    EXPECT_FALSE(RunScript(QStringLiteral("status")));
    EXPECT_FALSE(db.IsOK(false));

    ASSERT_TRUE(RunScript(QStringLiteral("start")));
    // After the kill a plain start must be enough to reach the database created at the top.
    EXPECT_TRUE(db.IsOK(false)) << db.LastError().toStdString();
}

// A server that stops answering while the connection is open: the call
// returns after the time-out and the grace period, the connection is closed,
// and once the server goes on the next statement connects anew.
TEST_F(TMyDBServerTest, StoppedServerFailsTheStatementAndClosesTheConnection)
{
    TMyDB db(info, kLogName, logFolder);
    BuildSmallDatabase(db);
    db.SetStatementTimeout(300);
    ASSERT_TRUE(db.Select(kQuery, true));
    ASSERT_TRUE(db.Connected());
    QFile::remove(logFolder + u'/' + kLogName);

    auto stopped = std::make_unique<TStoppedServer>(ServerPid());
    ASSERT_TRUE(stopped->Stopped());
    std::unique_ptr<TDataSet> rows;
    bool threw = false;
    EXPECT_TRUE(FinishesWithin(
        std::chrono::seconds(60),
        [&] {
            try {
                rows = db.Select(kQuery, true);
            } catch (const EMyDBError&) {
                threw = true;
            }
        },
        [&] { stopped.reset(); }));
    EXPECT_FALSE(rows);
    EXPECT_FALSE(threw);
    EXPECT_FALSE(db.Connected());
    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral(
        "TMyTransaction.Select() -> Erro:consulta cancelada após 0,3 s sem resposta do banco de dados (")))
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("SQL: ") + kQuery);
    EXPECT_FALSE(lines.join(u'\n').contains(password));

    const std::unique_ptr<TDataSet> again = db.Select(kQuery, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->RecordCount(), 5);
}

// The server stops while it runs the statement. The connection refuses the
// cancellation, so that a cancellation sent before the stop changes nothing:
// only closing the connection ends the call, as with any stopped server. Its
// transaction was open: the release fails towards the caller, as for any
// connection lost inside a transaction.
TEST_F(TMyDBServerTest, ServerStoppedDuringTheStatementFailsIt)
{
    TMyDB db(info, kLogName, logFolder);
    BuildSmallDatabase(db);
    TMyDB monitor(info, kLogName, logFolder);
    ASSERT_TRUE(monitor.IsOK(false)) << monitor.LastError().toStdString();
    db.SetStatementTimeout(1000);
    {
        TFbStatus status;
        db.Attachment()->cancelOperation(&status, fb_cancel_disable);
    }
    QFile::remove(logFolder + u'/' + kLogName);

    const QString sql = CountingSelect(kLongCount / 2);
    std::unique_ptr<TDataSet> rows;
    QString releaseError;
    std::packaged_task<void()> task([&] {
        try {
            rows = db.Select(sql, true);
        } catch (const EMyDBError& error) {
            releaseError = error.Message();
        }
    });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    // Ordering, not timing: the stop comes once the server runs the statement.
    EXPECT_TRUE(Eventually(std::chrono::seconds(30), [&] {
        const std::unique_ptr<TDataSet> found =
            monitor.Select(QStringLiteral("select count(*) as n from mon$statements where mon$state = 1 and "
                                          "mon$sql_text containing 'n = n + ' || '1'"),
                           true);
        return found && found->FieldByName(u"n").AsInteger() > 0;
    }));
    auto stopped = std::make_unique<TStoppedServer>(ServerPid());
    EXPECT_TRUE(stopped->Stopped());
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    stopped.reset();
    worker.join();
    EXPECT_FALSE(rows);
    EXPECT_FALSE(releaseError.isEmpty());
    EXPECT_FALSE(db.Connected());
    const QStringList lines = LogLines();
    ASSERT_GE(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(
        QStringLiteral("TMyTransaction.Select() -> Erro:consulta cancelada após 1 s sem resposta do banco de dados (")))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("SQL: ") + sql);

    const std::unique_ptr<TDataSet> again = db.Select(kQuery, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->RecordCount(), 5);
}

}  // namespace
