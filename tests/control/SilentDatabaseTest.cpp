#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ControlTestSupport.h"
#include "LinkTestFrames.h"
#include "LinkTestSupport.h"
#include "TLisTestDatabase.h"
#include "TSilentServer.h"
#include "control/TDatabaseSupervisor.h"
#include "control/TServerControl.h"
#include "db/TMyDB.h"

// A database server that accepts and never answers, met by a connection
// attempt of the supervision: while the attempt waits on it, the analyzers
// are served. The ordering is the test, not the timing: everything below
// happens before the test lets the silent server go.

namespace {

using namespace Qt::Literals::StringLiterals;
using controltest::TControlContext;
using Clock = std::chrono::steady_clock;

constexpr int kDeadlineMs = 60000;

// One analyzer on its own thread: sends each frame of a transmission and
// reads the reply, keeping the longest wait for a reply it saw.
class TAnalyzer final
{
public:
    explicit TAnalyzer(quint16 pPort)
        : fd(linktest::ConnectTo(pPort))
    {}
    ~TAnalyzer()
    {
        if (worker.joinable()) {
            worker.join();
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    TAnalyzer(const TAnalyzer&) = delete;
    TAnalyzer& operator=(const TAnalyzer&) = delete;

    bool Connected() const { return fd >= 0; }
    // What Quillon sent and nobody read, without waiting.
    QByteArray Unread() const { return linktest::ReadAvailable(fd); }

    // ENQ, each frame, EOT: every reply must be an ACK.
    void Send(QList<QByteArray> pFrames)
    {
        worker = std::thread([this, frames = std::move(pFrames)] {
            QList<QByteArray> units{"\x05"};
            for (const QByteArray& text : frames) {
                units.append(linktest::Frame(text));
            }
            for (const QByteArray& unit : units) {
                const Clock::time_point sent = Clock::now();
                linktest::SendAll(fd, unit);
                const QByteArray reply = linktest::ReadExactly(fd, 1);
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
                longestWaitMs = std::max<long long>(longestWaitMs, waited.count());
                if (reply != QByteArray("\x06")) {
                    ADD_FAILURE() << "no ACK for " << unit.toStdString() << ": " << reply.toHex().toStdString();
                    return;
                }
            }
            linktest::SendAll(fd, "\x04");
            done = true;
        });
    }
    void Join()
    {
        if (worker.joinable()) {
            worker.join();
        }
    }

    std::atomic<bool> done{false};
    std::atomic<long long> longestWaitMs{0};

private:
    int fd = -1;
    std::thread worker;
};

TEST(SilentDatabaseTest, AnalyzersAreServedWhileAnAttemptWaitsOnADatabaseThatNeverAnswers)
{
    TLisTestDatabase::KeepEngineLoaded();
    TControlContext context;
    ASSERT_TRUE(context.Ok());
    QString error;
    const QString lis = context.folder.filePath(u"lis.fdb"_s);
    {
        TMyDB db(TLisTestDatabase::EmbeddedInfo(lis), u"build.txt"_s, context.folder.path());
        ASSERT_TRUE(TLisTestDatabase::Build(db, error)) << error.toStdString();
    }
    TConfigValues values = *context.global->config.Snapshot();
    values.analyzer.corvelId = 1;
    values.analyzer.directoryToResults = context.folder.filePath(u"results"_s);
    context.global->config.Publish(values);
    ASSERT_TRUE(QDir().mkpath(values.analyzer.directoryToResults));

    TDatabaseSupervisor supervisor(*context.global, *context.activityLog, context.view);
    TServerControl server(*context.global, *context.activityLog, context.view);
    const auto info = TLisTestDatabase::EmbeddedInfo(lis);
    context.view.databaseFields = {QString(), QString(), info.database, info.user, info.password};
    supervisor.TryConnectDatabase();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !supervisor.ConnectingDatabase(); }, kDeadlineMs));
    ASSERT_TRUE(context.view.logLines.contains(u"[OK] Conectado ao banco de dados."_s))
        << context.view.logLines.join(u'\n').toStdString();

    const quint16 port = controltest::FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server.Activate();
    ASSERT_TRUE(server.Active());

    // "Conectar" with the settings of a server that accepts and never answers;
    // its connect time-out outlasts the test, which ends the attempt itself.
    TSilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    context.global->myDB.SetConnectTimeout(3600);
    context.view.databaseFields = {
        u"127.0.0.1"_s, QString::number(silent.Port()), u"/srv/lis.fdb"_s, u"SYSDBA"_s, u"masterkey"_s};
    supervisor.TestConnection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.Accepted() >= 1; }, kDeadlineMs));
    ASSERT_TRUE(supervisor.ConnectingDatabase());

    TAnalyzer querying(port);
    TAnalyzer sending(port);
    ASSERT_TRUE(querying.Connected());
    ASSERT_TRUE(sending.Connected());
    querying.Send({"1H|\\^&|||Host^1|||||||P|1", "2Q|1|1000001||||ALL", "3L|1|N"});
    sending.Send(
        {"1H|\\^&|||Host^1|||||||P|1", "2P|1", "3O|1|SMP777||^^^GLU", "4R|1|^^^GLU|5.4|mmol/L||N||F", "5L|1|N"});
    const QString noAnswer =
        u"TClient.ProcessQuery() -> ERRO: o banco de dados não respondeu à consulta do pedido 1000001 "
        u"(detalhes em myDB.txt)"_s;
    const QString saved = u"*** Resultado SALVO: %1 (5 linhas)"_s.arg(
        QDir(values.analyzer.directoryToResults).filePath(u"SMP777.astm"_s));
    const bool served = QTest::qWaitFor(
        [&] {
            return querying.done && sending.done && context.view.logLines.contains(noAnswer)
                   && context.view.logLines.contains(saved);
        },
        kDeadlineMs);
    querying.Join();
    sending.Join();
    EXPECT_TRUE(served) << context.view.logLines.join(u'\n').toStdString();
    // All of it while the attempt still waits.
    EXPECT_TRUE(supervisor.ConnectingDatabase());
    // No answer at all, and no "not found" for an order the database was not asked about.
    EXPECT_FALSE(context.view.logLines.contains(u"ASTM : Pedido 1000001 não encontrado"_s));
    EXPECT_FALSE(context.view.logLines.contains(u"TClient.ProcessQuery() -> Pedido não encontrado na consulta."_s));
    EXPECT_EQ(querying.Unread(), QByteArray());
    std::printf("longest wait for a reply during the attempt: %lld ms\n",
                std::max(querying.longestWaitMs.load(), sending.longestWaitMs.load()));

    // Let go: the attempt fails, and its box says so.
    silent.CloseAccepted();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !supervisor.ConnectingDatabase(); }, kDeadlineMs));
    EXPECT_TRUE(context.view.TakeCalls().filter(u"ShowMessage(error"_s).size() == 1);
    EXPECT_TRUE(context.global->myDB.Suspended());
}

}  // namespace
