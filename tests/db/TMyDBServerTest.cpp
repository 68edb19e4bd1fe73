/*
 * Checks the database class over TCP against a private server that a script starts, kills and
 * queries. Before each test the fixture makes sure the server runs, reads its port and password
 * from files in the server folder, and points the settings at a database file in a fresh temporary
 * folder. The tests create that database, then break the password, the connection or the server
 * itself and look at return values, LastError and the log. The server is shared between tests, so
 * it is started again after each one.
 */
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TLisTestDatabase.h"
#include "TMyDBTestSupport.h"
#include "db/EMyDBError.h"
#include "db/TDataSet.h"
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

}  // namespace
