/*
 * Starts connection attempts of the supervision and compares the calls recorded by a fake view,
 * the log lines and the state of the retry timer with what each outcome must leave behind. An
 * attempt begins with TryConnectDatabase, OnRetryTick or TestConnection and reports its outcome
 * later through the event loop, so the tests call Await before they check it. The settings on
 * screen, held in the view's databaseFields, decide whether an attempt succeeds. One database file
 * is built for the whole fixture and shared by its tests, while the context and the supervisor are
 * new for each test.
 */
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include "ControlTestSupport.h"
#include "QtPrinters.h"
#include "TLisTestDatabase.h"
#include "TSilentServer.h"
#include "control/TDatabaseSupervisor.h"
#include "db/TMyDB.h"

// Database supervision against the LIS test database through the embedded
// engine: the connection attempts and what they show, the retry timer, the
// analyzer list, the connection test.

namespace {

using namespace Qt::Literals::StringLiterals;
using controltest::TControlContext;
using controltest::TFakeView;

// The fake view records each call as its name with the arguments in brackets; these constants are
// such records and must match letter for letter.
const QString kConnected = u"SetDatabaseCaption(Banco de dados: CONECTADO)"_s;
const QString kConnectedStatus = u"ShowDatabaseStatus(Conectado com sucesso!, green)"_s;
const QString kError = u"SetDatabaseCaption(Banco de dados: ERRO)"_s;
// The tests that compare this text run with a reconnect interval of 5, in agreement with the
// number in it.
const QString kErrorStatus =
    u"ShowDatabaseStatus(Nao foi possivel conectar no banco de dados. Tentando novamente a cada 5 segundos., red)"_s;
const QString kDatabaseProblem = u"Ops! Houve um problema ao tentar conectar no banco de dados."_s;

// Until pSupervisor's attempt has ended and shown its outcome (a minute at most).
void Await(const TDatabaseSupervisor& pSupervisor)
{
    // qWaitFor runs the event loop, which the attempt needs to deliver its outcome; a plain sleep
    // would never see the end. With no attempt under way it returns at once.
    const bool ended = QTest::qWaitFor([&] { return !pSupervisor.ConnectingDatabase(); }, 60000);
    EXPECT_TRUE(ended) << "the attempt did not end";
}

// The LIS test database, built once for all tests of this file.
struct TLisDatabase
{
    // The folder and the database in it are deleted together with this object, so it has to
    // outlive every connection to the file.
    QTemporaryDir folder;
    QString path;
    // Empty means that the database was built. The constructor cannot fail a test by itself, so
    // SetUp checks this text.
    QString error;

    TLisDatabase()
    {
        if (!folder.isValid()) {
            error = u"no temporary folder"_s;
            return;
        }
        path = folder.filePath(u"lis.fdb"_s);
        TMyDB db(TLisTestDatabase::EmbeddedInfo(path), u"myDB.txt"_s, folder.path());
        TLisTestDatabase::Build(db, error);
        // Closes the builder's connection, so that the supervisors of the tests open the file on
        // their own.
        db.Disconnect();
    }
};

class TDatabaseSupervisorTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the fixture, because building the database for each test
    // would repeat the same work. The tests connect to it but do not change its rows.
    static void SetUpTestSuite() { database = new TLisDatabase; }
    static void TearDownTestSuite()
    {
        delete database;
        database = nullptr;
    }

    void SetUp() override
    {
        // Checked before each test, so a failed build shows its own reason instead of a row of
        // puzzling connection errors.
        ASSERT_TRUE(database->error.isEmpty()) << database->error.toStdString();
        ASSERT_TRUE(context.Ok());
        // The snapshot is copied, changed and published as a whole; changing the copy alone has no
        // effect on the configuration in use.
        TConfigValues values = *context.global->config.Snapshot();
        values.dbReconnectInterval = 5;
        // Analyzer 2 is the second row of the list, which is why a successful attempt ends with
        // SelectAnalyzer(1) in the tests below.
        values.analyzer.corvelId = 2;
        context.global->config.Publish(values);
        context.view.databaseFields = Reachable();
        supervisor = std::make_unique<TDatabaseSupervisor>(*context.global, *context.activityLog, context.view);
    }

    // The host is left empty, so the joined server setting is "/3050" and the path is opened by
    // the embedded engine.
    static TFakeView::TDatabaseFields Reachable()
    {
        return {QString(), u"3050"_s, database->path, u"SYSDBA"_s, QString()};
    }
    // Points at a file that does not exist in the test's own folder, so the attempt fails quickly
    // and without a network. The password is there so that a test can search the logs for it.
    TFakeView::TDatabaseFields Unreachable() const
    {
        return {QString(), u"3050"_s, context.folder.filePath(u"missing.fdb"_s), u"SYSDBA"_s, u"segredo-123"_s};
    }
    void SetCorvelId(int pCorvelId)
    {
        TConfigValues values = *context.global->config.Snapshot();
        values.analyzer.corvelId = pCorvelId;
        context.global->config.Publish(values);
    }
    QStringList LogLines() const { return context.view.logLines; }

    // Shared by the tests of the fixture and owned by the two suite functions above; it is null
    // outside their span.
    static inline TLisDatabase* database = nullptr;
    TControlContext context;
    // Declared after context and so destroyed before it, while the objects it was built on still
    // exist.
    std::unique_ptr<TDatabaseSupervisor> supervisor;
};

// The timer still has its initial 30000 ms although SetUp has published 5 seconds: the configured
// interval is taken over only when a failed attempt arms the timer. The analyzer list is open with
// its two fields and no rows, so it can be read before any connection.
TEST_F(TDatabaseSupervisorTest, BeforeTheFirstAttempt)
{
    EXPECT_FALSE(supervisor->RetryTimer().isActive());
    EXPECT_EQ(supervisor->RetryTimer().interval(), 30000);
    EXPECT_FALSE(supervisor->ConnectingDatabase());
    EXPECT_FALSE(supervisor->DatabaseConnected());
    EXPECT_TRUE(supervisor->Analyzers().Active());
    EXPECT_EQ(supervisor->Analyzers().RecordCount(), 0);
    ASSERT_EQ(supervisor->Analyzers().FieldCount(), 2);
    EXPECT_EQ(supervisor->Analyzers().FieldDefs().at(0), (TFieldDef{u"apa_cod"_s, ftInteger, 0, false}));
    EXPECT_EQ(supervisor->Analyzers().FieldDefs().at(1), (TFieldDef{u"apa_dsc"_s, ftString, 70, false}));
}

TEST_F(TDatabaseSupervisorTest, ReachableDatabaseAtStart)
{
    supervisor->TryConnectDatabase();
    Await(*supervisor);

    // The order is part of the check. The test button is disabled and the cursor set to busy
    // before the outcome is shown, both are restored after it, and only then is the analyzer list
    // filled and the configured one selected.
    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"SetConnectionTestEnabled(false)"_s,
                           u"SetBusyCursor(true)"_s,
                           kConnected,
                           kConnectedStatus,
                           u"SetBusyCursor(false)"_s,
                           u"SetConnectionTestEnabled(true)"_s,
                           u"ShowAnalyzers(3 rows)"_s,
                           u"SelectAnalyzer(1)"_s}));
    // The rows are sorted by description, not by code, and code 3 is missing because the query
    // leaves it out.
    EXPECT_EQ(context.view.analyzerRows,
              (QStringList{u"1 Bioquímica BX-200"_s, u"2 Hematologia HX-5 Diff"_s, u"4 Imunoensaio IM-40 (sala 2)"_s}));
    EXPECT_EQ(LogLines(), QStringList{u"[OK] Conectado ao banco de dados."_s});
    EXPECT_EQ(context.LogFile(), LogLines());
    EXPECT_FALSE(supervisor->RetryTimer().isActive());
    EXPECT_FALSE(supervisor->ConnectingDatabase());
    EXPECT_TRUE(supervisor->DatabaseConnected());
    // The on-screen values, joined as "host/port".
    EXPECT_EQ(context.global->myDB.DBInfo(), (TMyDBInfo{u"/3050"_s, database->path, u"SYSDBA"_s, QString()}));
}

TEST_F(TDatabaseSupervisorTest, TheConfiguredAnalyzerIsSelectedWhenListed)
{
    struct TRow
    {
        const char* name;
        int corvelId;
        QString selected;
    };
    // The index is the position in the sorted list of codes 1, 2 and 4, so code 4 gives index 2.
    // Codes 3, 5 and 0 match no row and give -1, which is still passed to the view.
    const TRow rows[] = {
        {"first by description", 1, u"SelectAnalyzer(0)"_s},
        {"second", 2, u"SelectAnalyzer(1)"_s},
        {"last", 4, u"SelectAnalyzer(2)"_s},
        {"not an ASTM interface", 3, u"SelectAnalyzer(-1)"_s},
        {"interface unknown", 5, u"SelectAnalyzer(-1)"_s},
        {"none configured", 0, u"SelectAnalyzer(-1)"_s},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The same supervisor serves all rows, so each attempt has to read the analyzer from the
        // configuration published last.
        SetCorvelId(row.corvelId);
        context.view.TakeCalls();
        context.view.logLines.clear();

        supervisor->TryConnectDatabase();

        Await(*supervisor);

        const QStringList calls = context.view.TakeCalls();
        ASSERT_FALSE(calls.isEmpty());
        // The selection is the last call of a successful attempt, so the calls before it need no
        // check here.
        EXPECT_EQ(calls.constLast(), row.selected);
        // The connection counts as made all the same.
        EXPECT_EQ(LogLines(), QStringList{u"[OK] Conectado ao banco de dados."_s});
    }
}

// A suite of its own without the fixture, since FieldsOf is static and needs no database;
// GoogleTest does not allow TEST and TEST_F in one suite.
TEST(TDatabaseSupervisorFieldsTest, TheServerSettingShowsAsHostAndPort)
{
    struct TRow
    {
        QString server;
        QString host;
        QString port;
    };
    // The text is cut at each slash: the first part is the host, the second the port, and whatever
    // follows is ignored, so the "/x" of the fifth row vanishes. Without a slash the port is
    // empty.
    const TRow rows[] = {
        {u"localhost/3050"_s, u"localhost"_s, u"3050"_s},
        {u"servidor"_s, u"servidor"_s, QString()},
        {u"/3050"_s, QString(), u"3050"_s},
        {u"/"_s, QString(), QString()},
        {u"10.0.0.5/3051/x"_s, u"10.0.0.5"_s, u"3051"_s},
        {QString(), QString(), QString()},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.server.toStdString());
        const TFakeView::TDatabaseFields fields =
            TDatabaseSupervisor::FieldsOf(TMyDBInfo{row.server, u"/srv/lis.fdb"_s, u"sysdba"_s, u"chave"_s});
        EXPECT_EQ(fields.server, row.host);
        EXPECT_EQ(fields.port, row.port);
        EXPECT_EQ(fields.database, u"/srv/lis.fdb"_s);
        EXPECT_EQ(fields.user, u"sysdba"_s);
        EXPECT_EQ(fields.password, u"chave"_s);
    }
}

// An empty setting gives an empty host and an empty port, and the attempt joins them with a slash
// between, so the round trip ends at "/" and not at the empty text. The missing file makes the
// attempt fail, but the settings it tried remain in myDB.
TEST_F(TDatabaseSupervisorTest, AnEmptyServerSettingIsJoinedBackAsASlash)
{
    context.view.databaseFields = TDatabaseSupervisor::FieldsOf(
        TMyDBInfo{QString(), context.folder.filePath(u"missing.fdb"_s), u"SYSDBA"_s, QString()});

    supervisor->TryConnectDatabase();

    Await(*supervisor);

    EXPECT_EQ(context.global->myDB.DBInfo().server, u"/"_s);
    EXPECT_FALSE(supervisor->DatabaseConnected());
}

TEST_F(TDatabaseSupervisorTest, TheAnalyzerQueryCharacterForCharacter)
{
    // The runs of blanks count too. The sort by apa_dsc is what the row positions in the
    // SelectAnalyzer checks rest on.
    EXPECT_EQ(TDatabaseSupervisor::kAnalyzersQuery,
              u" select   apa_cod, apa_dsc from   apa_aparelhos where   apa_pro_int = 5 order by   apa_dsc"_s);
}

TEST_F(TDatabaseSupervisorTest, UnreachableDatabaseAtStartArmsTheRetryTimer)
{
    context.view.databaseFields = Unreachable();

    supervisor->TryConnectDatabase();

    Await(*supervisor);

    // The same frame of calls as on success, but without ShowAnalyzers and SelectAnalyzer: a
    // failed attempt leaves the list alone.
    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"SetConnectionTestEnabled(false)"_s,
                           u"SetBusyCursor(true)"_s,
                           kError,
                           kErrorStatus,
                           u"SetBusyCursor(false)"_s,
                           u"SetConnectionTestEnabled(true)"_s}));
    EXPECT_TRUE(supervisor->LastError().contains(u"missing.fdb"_s)) << supervisor->LastError().toStdString();
    EXPECT_EQ(supervisor->LastError(), context.global->myDB.LastError());
    // The reason has several lines; the log shows them on one, with "<LF>" tags.
    const QString shownReason = QString(supervisor->LastError()).replace(u'\n', u"<LF>"_s);
    EXPECT_EQ(LogLines(),
              (QStringList{u"[ERRO] Sem conexao com o banco de dados: "_s + shownReason,
                           u"[INFO] Nova tentativa em 5 segundos."_s}));
    EXPECT_EQ(context.LogFile(), LogLines());
    EXPECT_TRUE(supervisor->RetryTimer().isActive());
    // 5 seconds from the configuration become 5000 ms, in place of the initial 30000.
    EXPECT_EQ(supervisor->RetryTimer().interval(), 5000);
    EXPECT_FALSE(supervisor->DatabaseConnected());
    EXPECT_EQ(supervisor->Analyzers().RecordCount(), 0);

    // No secret in any log.
    for (const QString& file : {context.global->logFileName, context.folder.filePath(u"logs/myDB.txt"_s)}) {
        QFile log(file);
        // The file must exist and open, or the search for the password would pass on nothing.
        ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << file.toStdString();
        EXPECT_FALSE(log.readAll().contains("segredo-123")) << file.toStdString();
    }
}

TEST_F(TDatabaseSupervisorTest, ATickByHandUsesTheSettingsOnScreenNow)
{
    context.view.databaseFields = Unreachable();
    supervisor->TryConnectDatabase();
    Await(*supervisor);
    // Called directly instead of waiting 5 seconds for the timer; the path through the event loop
    // has its own test below.
    supervisor->OnRetryTick();
    Await(*supervisor);
    // One announcement per failed attempt, the first by hand and the second by the tick. The timer
    // stays armed in between with the same interval.
    EXPECT_EQ(LogLines().filter(u"[INFO] Nova tentativa em 5 segundos."_s).size(), 2);
    EXPECT_TRUE(supervisor->RetryTimer().isActive());
    EXPECT_EQ(supervisor->RetryTimer().interval(), 5000);
    context.view.TakeCalls();
    context.view.logLines.clear();

    // Edited, not saved: the next tick takes them.
    context.view.databaseFields = Reachable();
    supervisor->OnRetryTick();
    Await(*supervisor);

    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"SetConnectionTestEnabled(false)"_s,
                           u"SetBusyCursor(true)"_s,
                           kConnected,
                           kConnectedStatus,
                           u"SetBusyCursor(false)"_s,
                           u"SetConnectionTestEnabled(true)"_s,
                           u"ShowAnalyzers(3 rows)"_s,
                           u"SelectAnalyzer(1)"_s}));
    EXPECT_EQ(LogLines(), QStringList{u"[OK] Conectado ao banco de dados."_s});
    EXPECT_FALSE(supervisor->RetryTimer().isActive());
}

TEST_F(TDatabaseSupervisorTest, TheTimerTicksOnTheEventLoopUntilTheDatabaseAnswers)
{
    // One second keeps the test short; the interval is whatever the configuration holds.
    context.SetReconnectInterval(1);
    context.view.databaseFields = Unreachable();
    supervisor->TryConnectDatabase();
    Await(*supervisor);
    EXPECT_EQ(supervisor->RetryTimer().interval(), 1000);

    // The first announcement comes from the attempt made by hand, so a second one can only come
    // from a tick of the timer.
    const bool retried = QTest::qWaitFor(
        [&] { return LogLines().filter(u"[INFO] Nova tentativa em 1 segundos."_s).size() >= 2; }, 60000);
    ASSERT_TRUE(retried) << LogLines().join(u'|').toStdString();

    // Only the settings on screen change here. No attempt is started by hand, so the connection
    // has to come from the next tick.
    context.view.databaseFields = Reachable();
    const bool connected =
        QTest::qWaitFor([&] { return LogLines().contains(u"[OK] Conectado ao banco de dados."_s); }, 60000);
    ASSERT_TRUE(connected) << LogLines().join(u'|').toStdString();
    EXPECT_FALSE(supervisor->RetryTimer().isActive());
}

// A query that finds the database away (its connection made on demand fails)
// suspends the connection, so the next queries do not wait for it in turn;
// the supervision notices within a second and connects again with the
// settings on screen, which ends the suspension.
TEST_F(TDatabaseSupervisorTest, AConnectionAQueryCouldNotMakeIsMadeAgainByTheSupervision)
{
    supervisor->TryConnectDatabase();
    Await(*supervisor);
    ASSERT_FALSE(context.global->myDB.Suspended());
    {
        // The lock covers the disconnect, the changed settings and the query as one step, and is
        // released at the end of the block, before the event loop runs again.
        std::lock_guard guard(context.global->dbLock);
        context.global->myDB.Disconnect();
        TMyDBInfo away = context.global->myDB.DBInfo();
        away.database = context.folder.filePath(u"missing.fdb"_s);
        // The wrong path goes into the connection only. The screen still shows the reachable
        // database, and from there the supervision takes its settings when it connects again.
        context.global->myDB.SetDBInfo(away);
        // After Disconnect the query has to open the connection itself. That fails on the missing
        // file, and the result is null.
        EXPECT_EQ(context.global->myDB.Select(u"select 1 from rdb$database"_s, false), nullptr);
    }
    EXPECT_TRUE(context.global->myDB.Suspended());
    context.view.logLines.clear();

    // Both conditions are needed: the suspension must be over and the attempt must have shown its
    // outcome, or the log check below could come too early.
    const bool again =
        QTest::qWaitFor([&] { return !supervisor->ConnectingDatabase() && !context.global->myDB.Suspended(); }, 60000);
    EXPECT_TRUE(again);
    EXPECT_EQ(LogLines(), QStringList{u"[OK] Conectado ao banco de dados."_s});
    EXPECT_FALSE(supervisor->RetryTimer().isActive());
}

TEST_F(TDatabaseSupervisorTest, AnAttemptIsNotReentered)
{
    int nested = 0;
    bool connectingDuringNested = false;
    // The fake view calls this from inside the attempt, which is how the second call lands in the
    // middle of the first. The counter limits it to one try, so that the test would still end if
    // the second attempt were let in.
    context.view.onCall = [&](const QString& pCall) {
        if (pCall == u"SetBusyCursor(true)"_s && nested == 0) {
            ++nested;
            connectingDuringNested = supervisor->ConnectingDatabase();
            // A tick delivered while the attempt runs.
            supervisor->TryConnectDatabase();
        }
    };

    supervisor->TryConnectDatabase();

    Await(*supervisor);

    EXPECT_TRUE(connectingDuringNested);
    // One busy cursor and one log line show that the second call was ignored, and not kept to run
    // after the first.
    EXPECT_EQ(context.view.TakeCalls().filter(u"SetBusyCursor(true)"_s).size(), 1);
    EXPECT_EQ(LogLines(), QStringList{u"[OK] Conectado ao banco de dados."_s});
    EXPECT_FALSE(supervisor->ConnectingDatabase());
}

TEST_F(TDatabaseSupervisorTest, AnErrorWhileLoadingTheAnalyzerListIsReported)
{
    struct TRow
    {
        const char* name;
        bool visible;
        bool box;
    };
    const TRow rows[] = {{"window visible", true, true}, {"window hidden", false, false}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        context.view.visible = row.visible;
        context.view.TakeCalls();
        context.view.logLines.clear();
        // The exception stands in for a failure while the list is filled. It is matched by the
        // start of the call because the record also holds the number of rows.
        context.view.onCall = [](const QString& pCall) {
            if (pCall.startsWith(u"ShowAnalyzers"_s)) {
                throw std::runtime_error("lista indisponível");
            }
        };

        supervisor->TryConnectDatabase();

        Await(*supervisor);

        context.view.onCall = nullptr;
        // The failure of the list is logged first, and the success of the connection follows all
        // the same. Both lines appear with the window visible or hidden; only the box depends on
        // it.
        EXPECT_EQ(LogLines(),
                  (QStringList{u"[ERRO] -> LoadAnalyzersFromDB(): lista indisponível"_s,
                               u"[OK] Conectado ao banco de dados."_s}));
        const QStringList boxes = context.view.TakeCalls().filter(u"ShowMessage"_s);
        EXPECT_EQ(boxes,
                  row.box ? QStringList{u"ShowMessage(error, lista indisponível, %1)"_s.arg(kDatabaseProblem)}
                          : QStringList());
    }
}

TEST_F(TDatabaseSupervisorTest, ConnectionTestOutcomes)
{
    struct TRow
    {
        const char* name;
        bool reachable;
        QStringList calls;  // "<lastError>" stands for the reason of the failure
        bool timerArmed;
    };
    const TRow rows[] = {
        {"connected",
         true,
         {u"SetConnectionTestEnabled(false)"_s,
          u"SetBusyCursor(true)"_s,
          kConnected,
          kConnectedStatus,
          u"SetBusyCursor(false)"_s,
          u"SetConnectionTestEnabled(true)"_s,
          u"ShowMessage(information, Conectado com sucesso!, Acesso ao banco de dados.)"_s},
         false},
        {"not connected",
         false,
         {u"SetConnectionTestEnabled(false)"_s,
          u"SetBusyCursor(true)"_s,
          kError,
          kErrorStatus,
          u"SetBusyCursor(false)"_s,
          u"SetConnectionTestEnabled(true)"_s,
          u"ShowMessage(error, <lastError>, %1)"_s.arg(kDatabaseProblem)},
         true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own context and supervisor, so that a timer armed or a connection made
        // by one row cannot affect the next.
        TControlContext own;
        ASSERT_TRUE(own.Ok());
        // SetUp has set the interval in the fixture's context only, so this one needs it as well.
        own.SetReconnectInterval(5);
        own.view.databaseFields = row.reachable ? Reachable() : Unreachable();
        TDatabaseSupervisor test(*own.global, *own.activityLog, own.view);

        test.TestConnection();
        Await(test);

        QStringList expected = row.calls;
        // The reason is known only once the attempt has ended, so the placeholder is filled in
        // here. A row without it stays as it is.
        expected.replaceInStrings(u"<lastError>"_s, test.LastError());
        EXPECT_EQ(own.view.TakeCalls(), expected);
        // Neither the analyzer list nor the attempt's log lines.
        EXPECT_TRUE(own.view.logLines.isEmpty()) << own.view.logLines.join(u'|').toStdString();
        // A failed test leads to retries just like a failed attempt at start, although it writes
        // nothing to the log.
        EXPECT_EQ(test.RetryTimer().isActive(), row.timerArmed);
    }
}

// The database itself is reachable; the failure comes from the view while the success is being
// shown. The attempt must still restore the cursor and the button and end, with the text of the
// exception in the box and in the log.
TEST_F(TDatabaseSupervisorTest, ConnectionTestWhenTheAttemptItselfFails)
{
    context.view.onCall = [](const QString& pCall) {
        // The call is recorded before the exception leaves it, so kConnected is in the expected
        // list while the status after it is not.
        if (pCall == kConnected) {
            throw std::runtime_error("rótulo indisponível");
        }
    };

    supervisor->TestConnection();

    Await(*supervisor);

    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"SetConnectionTestEnabled(false)"_s,
                           u"SetBusyCursor(true)"_s,
                           kConnected,
                           u"SetBusyCursor(false)"_s,
                           u"SetConnectionTestEnabled(true)"_s,
                           u"ShowMessage(error, rótulo indisponível, %1)"_s.arg(kDatabaseProblem)}));
    EXPECT_EQ(LogLines(), QStringList{u"[ERRO] -> Test DB(): rótulo indisponível"_s});
}

TEST_F(TDatabaseSupervisorTest, AServerThatNeverAnswersEndsTheAttemptAfterTheTimeOut)
{
    TSilentServer server;
    ASSERT_NE(server.Port(), 0);
    // Set before the attempt starts. The server accepts and then stays silent, so only this limit
    // can end the attempt within the minute that Await grants.
    context.global->myDB.SetConnectTimeout(1);
    context.view.databaseFields = {
        u"127.0.0.1"_s, QString::number(server.Port()), u"/srv/lis.fdb"_s, u"SYSDBA"_s, u"masterkey"_s};

    supervisor->TryConnectDatabase();

    Await(*supervisor);

    // Shows that the attempt really reached the server and waited there; a refused connection
    // would lead to the same calls below.
    EXPECT_GE(server.Accepted(), 1);
    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"SetConnectionTestEnabled(false)"_s,
                           u"SetBusyCursor(true)"_s,
                           kError,
                           kErrorStatus,
                           u"SetBusyCursor(false)"_s,
                           u"SetConnectionTestEnabled(true)"_s}));
    EXPECT_TRUE(supervisor->RetryTimer().isActive());
    // Only the last line is compared, because the wording of the reason before it is not fixed
    // here.
    EXPECT_EQ(LogLines().constLast(), u"[INFO] Nova tentativa em 5 segundos."_s);
    EXPECT_FALSE(context.LogFile().join(u'\n').contains(u"masterkey"_s));
}

}  // namespace
