#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "LoadTestSupport.h"
#include "QtPrinters.h"

// The LIS database on a Firebird server that dies in the middle of the service
// and comes back: meanwhile every query is answered with its samples not found
// (or not at all), with the reasons in the database log; afterwards the same
// Quillon, never restarted, answers from the database again.

namespace {

using namespace Qt::Literals::StringLiterals;

QString FirstLine(const QString& pFileName)
{
    return QString::fromUtf8(apptest::ReadFile(pFileName)).section(u'\n', 0, 0).trimmed();
}

class TDatabaseAway : public loadtest::TQuillonUnderLoad
{
protected:
    void SetUp() override
    {
        serverDir = qEnvironmentVariable("QUILLON_FB_SERVER_DIR");
        script = qEnvironmentVariable("QUILLON_FB_SERVER_SCRIPT");
        ASSERT_FALSE(serverDir.isEmpty()) << "run through ctest: it names the server's folder and script";
        ASSERT_TRUE(Server(u"start"_s));
    }

    void TearDown() override { Server(u"stop"_s); }

    // scripts/firebird-server pAction on the test's own server folder.
    bool Server(const QString& pAction)
    {
        QProcess process;
        process.start(script, {pAction, serverDir});
        const bool ended = QTest::qWaitFor(
            [&] { return process.state() == QProcess::NotRunning || process.waitForFinished(10); }, 120000);
        EXPECT_TRUE(ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            << pAction.toStdString() << ": " << process.readAllStandardError().toStdString();
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // Runs single queries of an order until one is answered from the
    // database: the server takes a moment to accept attachments after its start.
    bool WaitUntilAnsweredFromTheDatabase()
    {
        return QTest::qWaitFor(
            [&] {
                TLoadOptions options = Options(1, 1, 0);
                options.byteByByteEvery = 0;
                return RunLoad(options).answers == 1;
            },
            120000);
    }

    QString serverDir;
    QString script;
};

TEST_F(TDatabaseAway, ServerKilledAndStartedAgain)
{
    const QString fbPort = FirstLine(serverDir + u"/port"_s);
    const QString password = FirstLine(serverDir + u"/password"_s);
    ASSERT_FALSE(fbPort.isEmpty());
    ASSERT_FALSE(password.isEmpty());
    // The demonstration database, made by quillon-demo, opened through the server.
    StartQuillon([&](TConfigValues& pValues) {
        pValues.myDBInfo.server = u"127.0.0.1/"_s + fbPort;
        pValues.myDBInfo.password = password;
    });
    const QString databaseLog = folder.FilePath(u"logs/myDB.txt"_s);
    EXPECT_TRUE(LogLinesSince(databaseLog, started).isEmpty());

    TLoadOptions options = Options(8, 4, 2, u"A"_s);
    const TLoadReport before = RunLoad(options);
    ExpectAllServed(before, options);

    ASSERT_TRUE(Server(u"kill"_s));
    const QDateTime killed = QDateTime::currentDateTime();
    options.rule = TAnswerRule::DatabaseAway;
    options.tag = tag + u"B"_s;
    // A query without an answer is allowed now: the analyzers' own timer ends it.
    // Each query now goes unanswered: a short wait for the answer keeps the
    // phase short, and is still far above the time a refusal takes.
    options.receiverMs = 3000;
    const TLoadReport away = RunLoad(options);
    EXPECT_EQ(away.errors, QStringList());
    EXPECT_EQ(away.answers + away.unanswered, away.queries);
    EXPECT_EQ(away.results, options.analyzers * options.results);
    std::cout << "while the server was away: " << away.answers << " queries answered, " << away.unanswered
              << " not answered\n";
    // Every query that reached the database says why it failed. A query the
    // analyzer gave up on may still be on its way there: the lines are waited for.
    auto failures = [&] { return LogLinesSince(databaseLog, killed); };
    EXPECT_TRUE(WaitFor([&] { return !failures().filter(u"\tTMyTransaction.Select() -> Erro:"_s).isEmpty(); }))
        << failures().join(u'\n').toStdString();
    // No order is answered as unknown while its query cannot run: the
    // analyzer would run nothing on a sample that has orders.
    EXPECT_EQ(away.answers, 0);
    EXPECT_TRUE(WaitFor([&] {
        return Log().contains(
            u"TClient.ProcessQuery() -> ERRO: o banco de dados não respondeu à consulta do pedido "_s);
    })) << Log().left(4000).toStdString();

    ASSERT_TRUE(Server(u"start"_s));
    ASSERT_TRUE(WaitUntilAnsweredFromTheDatabase()) << LogLinesSince(databaseLog, killed).join(u'\n').toStdString();
    options.rule = TAnswerRule::Database;
    options.tag = tag + u"C"_s;
    options.receiverMs = options.senderMs;
    const TLoadReport after = RunLoad(options);
    ExpectAllServed(after, options);
    ExpectFiles(before.sent + away.sent + after.sent);
    EXPECT_TRUE(program->Running());
}

}  // namespace
