/*
 * Runs the server switch over real loopback sockets and compares what reaches a recording view,
 * the log file, the results folder and the spool. The first group shares a fixture in which the
 * view's port text and caption are the input, and its recorded calls and log lines are the output.
 * Settings have to be published before the server is activated or built. The connection threads
 * hand their log lines to the main thread, so waits run the event loop and analyzer dialogues that
 * overlap them run on threads of their own. The second group builds its own servers to follow
 * results through the spool, with a working folder and with a hanging one.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ControlTestSupport.h"
#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "THangingMount.h"
#include "control/TServerControl.h"
#include "query/TResultFile.h"
#include "query/TResultSpool.h"

// The server switch on real sockets: the port text, the toggle that follows the
// caption, the controls, the log lines and the boxes.

namespace {

using namespace Qt::Literals::StringLiterals;
// Expected straight after the [OK] line when the allowed list is empty; a configured list, even
// one that leaves loopback out, does not produce it.
const QString kAnyAddress = u"[AVISO] Nenhum endereço permitido configurado: qualquer endereço pode conectar"_s;
using controltest::FreePort;
using controltest::PortIsFree;
using controltest::TControlContext;

// The view records a call as one string with its arguments, so comparing that string checks the
// four control states together, and comparing the list of calls checks their order too.
const QString kOnline = u"ShowServerState(portEditable=false, Desativar, statusVisible=true, logsEnabled=true)"_s;
// Also serves as the failing call in the view error test, which matches the recorded text exactly:
// a change in the wording here must follow the view's recording.
const QString kOffline = u"ShowServerState(portEditable=true, Ativar, statusVisible=false, logsEnabled=false)"_s;
// The second text of the error box. The log line for the same failure carries the reason alone,
// without this sentence.
const QString kActivationProblem = u"Ops! Houve um problema ao ativar o servidor."_s;

// Gives each test a fresh context and an inactive server built on it. The server takes the
// configuration, the activity log and the view from the context, so the context has to outlive it.
class TServerControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test reaches a null
        // server.
        ASSERT_TRUE(context.Ok());
        server = std::make_unique<TServerControl>(*context.global, *context.activityLog, context.view);
    }
    // Ends the server, with its threads and sockets, while the context it uses is still whole,
    // also when a test left it active.
    void TearDown() override { server.reset(); }

    TControlContext context;
    // Declared after the context: members are destroyed in reverse order, so even without TearDown
    // the server would go first.
    std::unique_ptr<TServerControl> server;
};

// One port text and its outcome: either a port to listen on or the error text, with port 0
// choosing the refusal branch of the test.
struct TPortRow
{
    // Becomes the suffix of the generated test name, where GoogleTest accepts letters and digits
    // but no spaces.
    const char* name;
    QString text;
    quint16 port;   // 0: refused
    QString error;  // for a refused text
};

class TServerControlPortTest : public TServerControlTest, public ::testing::WithParamInterface<TPortRow>
{};

TEST_P(TServerControlPortTest, ActivatesOnlyOnAPortFrom1To65535)
{
    const TPortRow& row = GetParam();
    // The accepted rows use fixed numbers, since the text itself is under test, so another program
    // may hold the port. Refused rows open no socket and need no such check.
    if (row.port != 0 && !PortIsFree(row.port)) {
        GTEST_SKIP() << "port " << row.port << " is taken on this machine";
    }
    context.view.tcpPortText = row.text;

    server->Toggle();

    if (row.port != 0) {
        EXPECT_TRUE(server->Active());
        EXPECT_EQ(server->Port(), row.port);
        // The order matters: the caption decides the action, the controls change once the server
        // listens, and the tab caption comes last, from the resulting state.
        EXPECT_EQ(context.view.TakeCalls(),
                  (QStringList{u"ActiveCaption"_s, kOnline, u"SetConnectivityCaption(Conectividade: ATIVO)"_s}));
        EXPECT_EQ(context.view.logLines,
                  (QStringList{u"[OK] Servidor ativo na porta %1"_s.arg(row.port), kAnyAddress}));
        // The same lines, in the same order, must be in the log file as in the view.
        EXPECT_EQ(context.LogFile(), context.view.logLines);
    } else {
        EXPECT_FALSE(server->Active());
        // On a refusal the controls are not touched, so no ShowServerState call appears; the box
        // comes before the tab caption.
        EXPECT_EQ(context.view.TakeCalls(),
                  (QStringList{u"ActiveCaption"_s,
                               u"ShowMessage(error, %1, %2)"_s.arg(row.error, kActivationProblem),
                               u"SetConnectivityCaption(Conectividade)"_s}));
        EXPECT_EQ(context.view.logLines, QStringList{u"[ERRO] -> ActiveSocket(): "_s + row.error});
        EXPECT_EQ(context.view.activeCaption, u"Ativar"_s);
    }
}

// The rows sit on both sides of each limit. "06000" is read as decimal 6000; 65535 passes and
// 65536 fails. "-1" and "0" are integers, so they get the range message, while "60a0", the empty
// text and 99999999999, which exceeds a 32-bit integer, get the message about an invalid integer.
INSTANTIATE_TEST_SUITE_P(
    PortTexts,
    TServerControlPortTest,
    ::testing::Values(
        TPortRow{"LeadingZero", u"06000"_s, 6000, {}},
        TPortRow{"Highest", u"65535"_s, 65535, {}},
        TPortRow{"AboveRange", u"65536"_s, 0, u"Porta inválida: 65536. Informe um número de 1 a 65535."_s},
        TPortRow{"Negative", u"-1"_s, 0, u"Porta inválida: -1. Informe um número de 1 a 65535."_s},
        TPortRow{"Zero", u"0"_s, 0, u"Porta inválida: 0. Informe um número de 1 a 65535."_s},
        TPortRow{"NotANumber", u"60a0"_s, 0, u"'60a0' não é um valor inteiro válido"_s},
        TPortRow{"Empty", QString(), 0, u"'' não é um valor inteiro válido"_s},
        TPortRow{"BeyondAnInteger", u"99999999999"_s, 0, u"'99999999999' não é um valor inteiro válido"_s}),
    [](const ::testing::TestParamInfo<TPortRow>& pInfo) { return std::string(pInfo.param.name); });

// The settings of the file reach the server at its activation: who may
// connect, how many at once, and the warning when any address may.
TEST_F(TServerControlTest, ActivationTakesTheConnectionSettings)
{
    // Each row gives the settings, the lines the activation must log, and what becomes of a second
    // connection made while the first is still open.
    const struct
    {
        const char* name;
        int maxConnections;
        QStringList allowedHosts;
        // "%1" stands for the port, which is not known until the row runs.
        QStringList activationLines;
        QString refusal;  // the line for the second connection; empty: it is served
    } rows[] = {
        {"any address, one connection",
         1,
         {},
         {u"[OK] Servidor ativo na porta %1"_s, kAnyAddress},
         u"[AVISO] Conexão recusada de 127.0.0.1: limite de 1 conexões atingido"_s},
        {"loopback allowed, two connections", 2, {u"127.0.0.1"_s}, {u"[OK] Servidor ativo na porta %1"_s}, QString()},
        {"loopback not allowed",
         2,
         {u"10.0.0.0/8"_s},
         {u"[OK] Servidor ativo na porta %1"_s},
         u"[AVISO] Conexão recusada de 127.0.0.1: endereço não permitido"_s},
    };
    // One server goes through all the rows, so each row must publish its settings before Activate
    // and deactivate at its end; otherwise the next Activate would find the server active and
    // leave it as it is.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const quint16 port = FreePort();
        ASSERT_NE(port, 0);
        // Works on a copy of the current values and publishes it whole, so settings the row does
        // not name keep their values.
        TConfigValues values = *context.global->config.Snapshot();
        values.tcpServer.maxConnections = row.maxConnections;
        QString invalid;
        ASSERT_TRUE(TAllowedHosts::Parse(row.allowedHosts, values.tcpServer.allowedHosts, invalid));
        context.global->config.Publish(values);
        context.view.tcpPortText = QString::number(port);
        // Drops the lines of the previous row, among them those of its closing connections, so the
        // exact comparison below sees this activation alone.
        context.view.logLines.clear();
        server->Activate();
        ASSERT_TRUE(server->Active());
        QStringList expected;
        for (const QString& line : row.activationLines) {
            // QString::arg prints a warning when the text has no place marker, so the address
            // warning is passed through unchanged.
            expected.append(line.contains(u"%1"_s) ? line.arg(port) : line);
        }
        EXPECT_EQ(context.view.logLines, expected);

        const bool firstAllowed = row.allowedHosts.isEmpty() || row.allowedHosts.contains(u"127.0.0.1"_s);
        const int first = linktest::ConnectTo(port);
        if (firstAllowed) {
            // The first connection must be counted before the second arrives: with a limit of 1,
            // the second is refused because the first holds the one place.
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return !context.view.logLines.filter(u"Nova conexão"_s).isEmpty(); }, 60000))
                << context.view.logLines.join(u'|').toStdString();
        }
        const int second = linktest::ConnectTo(port);
        if (row.refusal.isEmpty()) {
            // Two such lines, one per connection, show that the second was served beside the first
            // and not in its place.
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return context.view.logLines.filter(u"Nova conexão"_s).size() == 2; }, 60000))
                << context.view.logLines.join(u'|').toStdString();
        } else {
            // The line first: the listening thread waits for this thread to
            // take it before it accepts the next connection.
            EXPECT_TRUE(QTest::qWaitFor([&] { return context.view.logLines.contains(row.refusal); }, 60000))
                << context.view.logLines.join(u'|').toStdString();
            // The refused peer sees its connection closed without having received a byte.
            EXPECT_EQ(linktest::ReadUntilClosed(second), QByteArray());
        }
        server->DeactiveSocket();
        close(first);
        close(second);
    }
}

TEST_F(TServerControlTest, AnAnalyzerConnectsAndTheNextToggleDeactivates)
{
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server->Toggle();
    ASSERT_TRUE(server->Active());
    // Empties the record of the activation, so the list compared later holds the calls of the
    // second toggle alone.
    context.view.TakeCalls();

    const int analyzer = linktest::ConnectTo(port);
    ASSERT_GE(analyzer, 0);
    // The line comes from the connection's thread and reaches the view while the wait runs this
    // thread's event loop. The peer's port is chosen by the system, so the match stops at the
    // colon.
    const bool connected = QTest::qWaitFor(
        [&] {
            return std::any_of(context.view.logLines.cbegin(), context.view.logLines.cend(), [](const QString& pLine) {
                return pLine.startsWith(u"Nova conexão: 127.0.0.1:"_s);
            });
        },
        60000);
    EXPECT_TRUE(connected) << context.view.logLines.join(u'|').toStdString();

    // The first toggle left the caption at "Desativar", so this one deactivates, with the analyzer
    // still connected.
    server->Toggle();

    EXPECT_FALSE(server->Active());
    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"ActiveCaption"_s, kOffline, u"SetConnectivityCaption(Conectividade)"_s}));
    // Checked without a wait: the closing line must already be in the view when Toggle returns, as
    // the last one logged.
    EXPECT_TRUE(context.view.logLines.constLast().startsWith(u"Conexão encerrada: 127.0.0.1:"_s))
        << context.view.logLines.join(u'|').toStdString();
    EXPECT_EQ(linktest::ReadUntilClosed(analyzer), QByteArray());
    close(analyzer);
}

TEST_F(TServerControlTest, APortInUseIsRefused)
{
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    // Holds the port for the whole test, so the server's own attempt to listen on it fails.
    TTcpListener other;
    QString error;
    ASSERT_TRUE(other.Start(QString(), port, error)) << error.toStdString();
    context.view.tcpPortText = QString::number(port);

    server->Toggle();

    EXPECT_FALSE(server->Active());
    ASSERT_EQ(context.view.logLines.size(), 1);
    // Compared as a prefix, since the system's own error text follows it.
    const QString prefix = u"[ERRO] -> ActiveSocket(): Não foi possível escutar na porta %1: bind/listen: "_s.arg(port);
    EXPECT_TRUE(context.view.logLines.constFirst().startsWith(prefix))
        << context.view.logLines.constFirst().toStdString();
    const QStringList calls = context.view.TakeCalls();
    ASSERT_EQ(calls.size(), 3);
    // The box is checked at both ends, around the system's error text: the reason comes first and
    // the activation sentence last.
    EXPECT_TRUE(calls.at(1).startsWith(u"ShowMessage(error, Não foi possível escutar na porta %1: "_s.arg(port)));
    EXPECT_TRUE(calls.at(1).endsWith(u", "_s + kActivationProblem + u')'));
    EXPECT_EQ(calls.at(2), u"SetConnectivityCaption(Conectividade)"_s);
}

TEST_F(TServerControlTest, WhileTheWindowIsHiddenARefusedPortIsOnlyLogged)
{
    // Same port text as the "AboveRange" row, which has the window visible: the log line stays the
    // same and the ShowMessage call goes away.
    context.view.visible = false;
    context.view.tcpPortText = u"65536"_s;

    server->Toggle();

    EXPECT_EQ(context.view.TakeCalls(), (QStringList{u"ActiveCaption"_s, u"SetConnectivityCaption(Conectividade)"_s}));
    EXPECT_EQ(context.view.logLines,
              QStringList{u"[ERRO] -> ActiveSocket(): Porta inválida: 65536. Informe um número de 1 a 65535."_s});
}

TEST_F(TServerControlTest, ToggleFollowsTheCaptionNotTheServerState)
{
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server->Toggle();
    ASSERT_TRUE(server->Active());
    // Caption and state agree at this point; each step below sets the caption by hand to part them
    // or to choose the next action.
    context.view.TakeCalls();
    context.view.logLines.clear();

    // "Ativar" while active: nothing but the tab caption.
    context.view.activeCaption = u"Ativar"_s;
    server->Toggle();
    EXPECT_TRUE(server->Active());
    // No ShowServerState and no log line: the activation found the server already active, and the
    // tab caption was refreshed from the real state.
    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"ActiveCaption"_s, u"SetConnectivityCaption(Conectividade: ATIVO)"_s}));
    EXPECT_TRUE(context.view.logLines.isEmpty());

    // "Desativar" deactivates.
    context.view.activeCaption = u"Desativar"_s;
    server->Toggle();
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"ActiveCaption"_s, kOffline, u"SetConnectivityCaption(Conectividade)"_s}));

    // "Desativar" while inactive: deactivates again, harmlessly.
    context.view.activeCaption = u"Desativar"_s;
    server->Toggle();
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"ActiveCaption"_s, kOffline, u"SetConnectivityCaption(Conectividade)"_s}));
    EXPECT_TRUE(context.view.logLines.isEmpty());
}

// The headless service has no switch: its start activates whatever caption
// the view would show, and a second start leaves the server as it is.
TEST_F(TServerControlTest, ActivateIgnoresTheCaption)
{
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    // The caption under which Toggle would deactivate, so an activation here proves that the
    // caption played no part.
    context.view.activeCaption = u"Desativar"_s;

    server->Activate();

    ASSERT_TRUE(server->Active());
    EXPECT_EQ(server->Port(), port);
    // The same calls as a toggle makes, less ActiveCaption, which Activate does not read.
    EXPECT_EQ(context.view.TakeCalls(), (QStringList{kOnline, u"SetConnectivityCaption(Conectividade: ATIVO)"_s}));
    EXPECT_EQ(context.view.logLines, (QStringList{u"[OK] Servidor ativo na porta %1"_s.arg(port), kAnyAddress}));

    server->Activate();

    EXPECT_TRUE(server->Active());
    // The repeated start refreshes the tab caption and nothing else; the two log lines of the
    // first start stay two.
    EXPECT_EQ(context.view.TakeCalls(), QStringList{u"SetConnectivityCaption(Conectividade: ATIVO)"_s});
    EXPECT_EQ(context.view.logLines.size(), 2);
}

TEST_F(TServerControlTest, ActivateOnARefusedPortLeavesTheTabCaptionInactive)
{
    context.view.tcpPortText = u"0"_s;

    server->Activate();

    EXPECT_FALSE(server->Active());
    // A refused start still ends with the tab caption, after the box, just as a refused toggle
    // does.
    EXPECT_EQ(context.view.TakeCalls(),
              (QStringList{u"ShowMessage(error, Porta inválida: 0. Informe um número de 1 a 65535., %1)"_s.arg(
                               kActivationProblem),
                           u"SetConnectivityCaption(Conectividade)"_s}));
    EXPECT_EQ(context.view.logLines,
              QStringList{u"[ERRO] -> ActiveSocket(): Porta inválida: 0. Informe um número de 1 a 65535."_s});
}

TEST_F(TServerControlTest, ActiveSocketOnAnActiveServerDoesNothing)
{
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server->ActiveSocket();
    ASSERT_TRUE(server->Active());
    context.view.TakeCalls();
    context.view.logLines.clear();
    // A port text that would be refused with a box and a log line if it were read, so the silence
    // below shows that an active server returns before looking at it.
    context.view.tcpPortText = u"65536"_s;

    server->ActiveSocket();

    EXPECT_TRUE(server->Active());
    EXPECT_EQ(server->Port(), port);
    // Unlike Activate, ActiveSocket does not even refresh the tab caption on an active server.
    EXPECT_TRUE(context.view.TakeCalls().isEmpty());
    EXPECT_TRUE(context.view.logLines.isEmpty());
}

TEST_F(TServerControlTest, ErrorsOfTheViewAreLoggedWithTheOperationsName)
{
    // Which recorded call throws, what sets it off, and the one line that must come of it.
    struct TRow
    {
        const char* name;
        QString failingCall;
        std::function<void(TServerControl&)> action;
        QStringList logLines;
    };
    // The last two rows expect the same line: the error is caught and logged where the controls
    // are set, so DeactiveSocket adds no line of its own.
    const TRow rows[] = {
        {"the switch",
         u"ActiveCaption"_s,
         [](TServerControl& pServer) { pServer.Toggle(); },
         {u"[ERRO] -> btnAtivarClick(): botão indisponível"_s}},
        {"the controls",
         kOffline,
         [](TServerControl& pServer) { pServer.ShowState(false); },
         {u"[ERRO] -> EnableComponents(): botão indisponível"_s}},
        {"deactivating: the controls fail inside it",
         kOffline,
         [](TServerControl& pServer) { pServer.DeactiveSocket(); },
         {u"[ERRO] -> EnableComponents(): botão indisponível"_s}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        context.view.logLines.clear();
        context.view.TakeCalls();
        // Throws from inside the view when the call text equals the row's, as a broken control
        // would. The exception must not leave the operation, or the test itself would fail on it.
        context.view.onCall = [&row](const QString& pCall) {
            if (pCall == row.failingCall) {
                throw std::runtime_error("botão indisponível");
            }
        };

        row.action(*server);

        // The hook refers to this row, so it is taken off before the next turn of the loop.
        context.view.onCall = nullptr;
        EXPECT_EQ(context.view.logLines, row.logLines);
    }
}

TEST_F(TServerControlTest, AFailedSwitchLeavesTheTabCaptionInactive)
{
    // Fails the first thing Toggle does. The call is recorded before the hook throws, which is why
    // it still appears in the list below.
    context.view.onCall = [](const QString& pCall) {
        if (pCall == u"ActiveCaption"_s) {
            throw std::runtime_error("sem botão");
        }
    };

    server->Toggle();

    EXPECT_EQ(context.view.TakeCalls(), (QStringList{u"ActiveCaption"_s, u"SetConnectivityCaption(Conectividade)"_s}));
}

TEST_F(TServerControlTest, StopServerWithoutConnectionsOnlyDeactivates)
{
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server->Toggle();
    ASSERT_TRUE(server->Active());
    context.view.TakeCalls();
    context.view.logLines.clear();

    server->StopServer();

    EXPECT_FALSE(server->Active());
    // Unlike DeactiveSocket through the toggle, StopServer leaves the controls and the tab caption
    // alone.
    EXPECT_TRUE(context.view.TakeCalls().isEmpty());
    EXPECT_TRUE(context.view.logLines.isEmpty());
    // The listening socket is closed by the time StopServer returns, not some time after.
    EXPECT_TRUE(PortIsFree(port));
}

TEST_F(TServerControlTest, StopServerClosesEveryConnection)
{
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server->Toggle();
    ASSERT_TRUE(server->Active());
    const int first = linktest::ConnectTo(port);
    const int second = linktest::ConnectTo(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // A finished connect on the client's side does not mean the server has taken the connection
    // yet, so both lines are awaited before the stop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return context.view.logLines.filter(u"Nova conexão"_s).size() == 2; }, 60000))
        << context.view.logLines.join(u'|').toStdString();
    context.view.TakeCalls();

    server->StopServer();

    EXPECT_FALSE(server->Active());
    EXPECT_EQ(linktest::ReadUntilClosed(first), QByteArray());
    EXPECT_EQ(linktest::ReadUntilClosed(second), QByteArray());
    // Both closing lines are there without a wait: StopServer returns after the connections have
    // ended and their lines have reached the view.
    EXPECT_EQ(context.view.logLines.filter(u"Conexão encerrada: 127.0.0.1:"_s).size(), 2);
    // The program ends: the controls are left as they are.
    EXPECT_TRUE(context.view.TakeCalls().isEmpty());
    close(first);
    close(second);
}

// The E1381 timers of the connections the server takes, read from the lines
// that report them running out: every other link test sets its own values.
// Each analyzer leaves its link waiting for one timer; the sender's 15 s and
// the receiver's 30 s run at once.
TEST_F(TServerControlTest, ItsConnectionsRunTheE1381Timers)
{
    // A way to bring a link to one wait, and the line its timer logs when it runs out.
    struct TTimerRow
    {
        const char* name;
        // Brings the link to the wait, on a thread of its own: the server's
        // connection threads wait for the main thread, which runs the wait
        // below, to write their log lines.
        std::function<void(int pFd)> leaveWaiting;
        QString line;
    };
    // Opens a transmission: ENQ (0x05) goes out and the server must reply with ACK (0x06), which
    // leaves it waiting for a frame.
    auto enq = [](int pFd) {
        linktest::SendAll(pFd, "\x05");
        EXPECT_EQ(linktest::ReadExactly(pFd, 1), QByteArray("\x06"));
    };
    const TTimerRow rows[] = {
        {.name = "sender: no reply to the answer's ENQ",
         .leaveWaiting =
             [enq](int pFd) {
                 enq(pFd);
                 // A query without a sample identifier is answered without the database.
                 for (const QByteArray& text :
                      {QByteArray("1H|\\^&|||Host^1|||||||P|1"), QByteArray("2Q|1|||||ALL"), QByteArray("3L|1|N")}) {
                     linktest::SendAll(pFd, linktest::Frame(text));
                     EXPECT_EQ(linktest::ReadExactly(pFd, 1), QByteArray("\x06")) << text.toStdString();
                 }
                 // EOT hands the line over, and the server bids for it with an ENQ of its own to
                 // send the answer. Leaving that ENQ without a reply starts the 15 s wait.
                 linktest::SendAll(pFd, "\x04");
                 EXPECT_EQ(linktest::ReadExactly(pFd, 1), QByteArray("\x05"));
             },
         .line = u"*** ERRO: Nenhuma resposta do equipamento em 15000 ms. Abortando transmissão."_s},
        {.name = "receiver: no frame after the ENQ",
         .leaveWaiting = enq,
         .line = u"*** [AVISO] Nenhum quadro nem EOT do equipamento em 30000 ms: recepção encerrada como se o EOT "
                 u"tivesse chegado."_s},
        {.name = "open frame: no ETX",
         .leaveWaiting =
             [enq](int pFd) {
                 enq(pFd);
                 // A frame start (STX) and a record, but no ETX or ETB. The literal is split
                 // because a hex escape takes all the hex digits that follow: "\x021" would be
                 // read as one escape, not as STX and "1".
                 linktest::SendAll(pFd,
                                   "\x02"
                                   "1H|\\^&|||Host^1|||||||P|1\r");
             },
         .line = u"*** Quadro sem fim (ETX/ETB) e sem novos dados em 1000 ms: recebido como está."_s},
        {.name = "unterminated line: a terminator record without CR",
         .leaveWaiting = [](int pFd) { linktest::SendAll(pFd, "H|\\^&|||Host^1|||||||P|1\rL|1|N"); },
         .line = u"*** Registro final (L) sem CR e sem novos dados em 500 ms: recebido como está."_s},
    };
    TConfigValues values = *context.global->config.Snapshot();
    values.analyzer.corvelId = 1;
    context.global->config.Publish(values);
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server->Toggle();
    ASSERT_TRUE(server->Active());

    // Filled completely before the first thread starts: the scripts refer to this vector, and
    // adding to it could move its elements under them.
    std::vector<int> analyzers;
    for (const TTimerRow& row : rows) {
        analyzers.push_back(linktest::ConnectTo(port));
        EXPECT_GE(analyzers.back(), 0) << row.name;
    }
    std::vector<std::thread> scripts;
    for (size_t i = 0; i < std::size(rows); ++i) {
        if (analyzers.at(i) >= 0) {
            // The index is captured by value since the loop changes it; the rows and the vector
            // are shared and outlive the threads, which are joined below.
            scripts.emplace_back([&rows, &analyzers, i] { rows[i].leaveWaiting(analyzers.at(i)); });
        }
    }
    auto logged = [&](const QString& pLine) { return context.view.logLines.contains(pLine); };
    // All the links wait side by side, so this takes about as long as the longest timer, 30 s, and
    // not the 46.5 s they add up to.
    const bool all = QTest::qWaitFor(
        [&] {
            return std::all_of(
                std::begin(rows), std::end(rows), [&](const TTimerRow& pRow) { return logged(pRow.line); });
        },
        int(std::chrono::milliseconds(controltest::kDeadline).count()));
    // Checks each line by itself after the common wait, so a failure names the timer that did not
    // report.
    for (const TTimerRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(logged(row.line)) << context.view.logLines.join(u'\n').toStdString();
    }
    EXPECT_TRUE(all);
    // Reached on failure too, since the checks after the threads start are non-fatal: destroying a
    // std::thread that was not joined ends the program.
    for (std::thread& script : scripts) {
        script.join();
    }
    // After the joins, because the scripts use these descriptors until they return.
    for (const int analyzer : analyzers) {
        if (analyzer >= 0) {
            close(analyzer);
        }
    }
}

}  // namespace

namespace {

// The control context with its results in "results" of its folder.
void PublishResultsFolder(TControlContext& pContext)
{
    // Sets the path and leaves the folder itself unmade. It must run before the server is built,
    // whose courier begins delivering as soon as the event loop runs.
    TConfigValues values = *pContext.global->config.Snapshot();
    values.analyzer.directoryToResults = pContext.folder.filePath(u"results"_s);
    pContext.global->config.Publish(values);
}

// Result messages that waited in the spool (from this run or a previous one)
// reach the results folder without any analyzer sending: once the event loop
// runs after start, and then at each tick of the spool timer.
TEST(TServerControlSpoolTest, SpooledResultsAreDeliveredAtStartAndOnTheTimer)
{
    TControlContext context;
    ASSERT_TRUE(context.Ok());
    PublishResultsFolder(context);
    const QString spool = TResultSpool::FolderOf(context.global->config);
    EXPECT_EQ(spool, context.folder.filePath(u"resultados-pendentes/"_s));
    const QString owner = TResultSpool::OwnerOf(context.global->config);
    QString path;
    QString error;
    // Spooled before the server exists, as if left by a previous run.
    ASSERT_TRUE(TResultSpool::Keep(spool, owner, "H|1\r\nP|1|||SMP01\r\nL|1|N\r\n", path, error));

    TServerControl server(*context.global, *context.activityLog, context.view);
    EXPECT_EQ(server.SpoolTimer().interval(), TServerControl::kSpoolIntervalMs);
    EXPECT_TRUE(server.SpoolTimer().isActive());
    // The file takes its name from the fifth field of the P record: "P|1|||SMP01" gives
    // SMP01.astm. The three lines are the H, P and L records.
    const QString saved = u"*** Resultado SALVO: %1 (3 linhas)"_s.arg(context.folder.filePath(u"results/SMP01.astm"_s));
    EXPECT_TRUE(QTest::qWaitFor([&] { return context.view.logLines.contains(saved); }, 60000));
    EXPECT_TRUE(context.LogFile().contains(saved));

    ASSERT_TRUE(TResultSpool::Keep(spool, owner, "H|1\r\nP|1|||SMP02\r\nL|1|N\r\n", path, error));
    // Asks for a pass directly, in place of waiting for the timer's next tick.
    server.DeliverSpooledResults();
    // The count runs over all passes since the start: SMP01 from the first, SMP02 from this one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.SpoolCourier().Delivered() == 2; }, 60000));
    EXPECT_TRUE(QFile::exists(context.folder.filePath(u"results/SMP02.astm"_s)));
    // A delivered message leaves the spool, so it is not delivered again on a later pass.
    EXPECT_FALSE(TResultSpool::HasPending(spool, owner));
}

// A long spool goes out on the courier's thread while the main thread goes on
// writing every line it logs; a stop in the middle ends it between two files,
// and what it did not deliver waits whole in the spool.
TEST(TServerControlSpoolTest, ALongSpoolGoesOutOffTheMainThreadAndAStopEndsItBetweenFiles)
{
    struct TRow
    {
        const char* name;
        int files;
        bool stopEarly;
    };
    // The second row spools ten times as many files, so that some are still waiting when the first
    // one seen in the results folder sets off the stop.
    const TRow rows[] = {{"all delivered", 40, false}, {"stopped in the middle", 400, true}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TControlContext context;
        ASSERT_TRUE(context.Ok());
        PublishResultsFolder(context);
        auto server = std::make_unique<TServerControl>(*context.global, *context.activityLog, context.view);
        // The pass at start finds nothing; the files are spooled after it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->SpoolCourier().Passes() >= 1; }, 60000));
        const QString spool = TResultSpool::FolderOf(context.global->config);
        const QString owner = TResultSpool::OwnerOf(context.global->config);
        for (int i = 0; i < row.files; ++i) {
            QString path;
            QString error;
            // Numbers from 1000 up keep the sample names at four digits, so sorting by name is
            // also sorting by number.
            ASSERT_TRUE(TResultSpool::Keep(
                spool, owner, "H|1\r\nP|1|||S" + QByteArray::number(1000 + i) + "\r\nL|1|N\r\n", path, error));
        }
        const QDir results(context.folder.filePath(u"results"_s));
        server->DeliverSpooledResults();
        if (row.stopEarly) {
            // Stops as soon as one file has arrived, so the courier has begun and is in the middle
            // of its pass.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !results.entryList(QDir::Files).isEmpty(); }, 60000));
            // Destroying the server ends the courier before returning, so the counts taken below
            // can no longer change.
            server.reset();
            const int delivered = int(results.entryList(QDir::Files).size());
            EXPECT_LT(delivered, row.files);
            // Each message is in exactly one of the two places: a sum below 400 would mean one was
            // lost, above 400 that one was delivered and kept as well.
            EXPECT_EQ(delivered + TResultSpool::FilesOf(spool, owner).size(), row.files);
            // The stop must not swallow lines: each delivered file has its line in the log file,
            // even though the event loop did not run again.
            EXPECT_EQ(context.LogFile().filter(u"*** Resultado SALVO"_s).size(), delivered);
            continue;
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->SpoolCourier().Delivered() == row.files; }, 60000))
            << server->SpoolCourier().Delivered();
        EXPECT_EQ(results.entryList(QDir::Files).size(), row.files);
        // The directory listing is sorted by name, so with 40 files the entry at index 39 must be
        // S1039.astm.
        EXPECT_EQ(results.entryList(QDir::Files).value(row.files - 1), u"S%1.astm"_s.arg(1000 + row.files - 1));
        EXPECT_EQ(context.LogFile().filter(u"*** Resultado SALVO"_s).size(), row.files);
        EXPECT_FALSE(TResultSpool::HasPending(spool, owner));
    }
}

// A results folder on a share that hangs (every file operation blocks) with a
// result waiting in the spool: the courier waits on the share and nothing
// else does. The main thread goes on writing every line; an analyzer's query
// is answered and its result is stored (behind the waiting one, in the spool)
// and acknowledged. When the share fails instead (gone away), the courier
// gives up, both results wait whole in the spool, and the server stops.
TEST(TServerControlSpoolTest, AResultsShareThatHangsHoldsOnlyTheCourier)
{
    TControlContext context;
    ASSERT_TRUE(context.Ok());
    // Made below; destroyed after the share is released, whatever fails.
    std::unique_ptr<TServerControl> server;
    const QString share = context.folder.filePath(u"share"_s);
    // Stands in for the results folder with a file system whose operations block. Where one cannot
    // be mounted the test is skipped, as nothing else would reproduce the hang.
    THangingMount hanging(share);
    if (!hanging.Mounted()) {
        GTEST_SKIP() << "no hanging file system here: " << hanging.Why();
    }
    const QString spool = TResultSpool::FolderOf(context.global->config);
    const QString owner = TResultSpool::OwnerOf(context.global->config);
    QString path;
    QString error;
    // Gives the courier something to deliver, so that its first pass is what goes into the share
    // and stays there.
    ASSERT_TRUE(TResultSpool::Keep(spool, owner, "H|1\r\nP|1|||SMP03\r\nL|1|N\r\n", path, error));
    TConfigValues values = *context.global->config.Snapshot();
    values.analyzer.directoryToResults = share;
    values.analyzer.corvelId = 1;
    context.global->config.Publish(values);

    // Its first pass starts at once and waits on the share.
    server = std::make_unique<TServerControl>(*context.global, *context.activityLog, context.view);

    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server->Activate();
    ASSERT_TRUE(server->Active());
    const int analyzer = linktest::ConnectTo(port);
    ASSERT_GE(analyzer, 0);
    // Set by the script's thread and read by the main thread while it waits.
    std::atomic<bool> done = false;
    // Runs beside the main thread, which has to stay in its event loop to take the log lines of
    // the connection serving this dialogue.
    std::thread script([&] {
        const auto transmit = [analyzer](const QList<QByteArray>& pTexts) {
            linktest::SendAll(analyzer, "\x05");
            EXPECT_EQ(linktest::ReadExactly(analyzer, 1), QByteArray("\x06"));
            for (const QByteArray& text : pTexts) {
                // The ACK for the last frame is the acknowledgement of the stored result, so
                // reading it here shows that the store did not wait on the share.
                linktest::SendAll(analyzer, linktest::Frame(text));
                EXPECT_EQ(linktest::ReadExactly(analyzer, 1), QByteArray("\x06")) << text.toStdString();
            }
            linktest::SendAll(analyzer, "\x04");
        };
        transmit({"1H|\\^&|||Host^1|||||||P|1", "2P|1|||SMP04", "3L|1|N"});
        // A query without a sample identifier is answered without the database.
        transmit({"1H|\\^&|||Host^1|||||||P|1", "2Q|1|||||ALL", "3L|1|N"});
        // After the EOT the server's ENQ announces its answer to the query; it is enough to show
        // that the query got through.
        done = linktest::ReadExactly(analyzer, 1) == QByteArray("\x05");
    });
    const bool served = QTest::qWaitFor([&] { return done.load(); }, 60000);
    script.join();
    close(analyzer);
    EXPECT_TRUE(served) << context.view.logLines.join(u'\n').toStdString();
    // All of it while the first pass still waits.
    EXPECT_EQ(server->SpoolCourier().Passes(), 0);
    // SMP03, spooled before the start, and SMP04, which the analyzer has just sent.
    EXPECT_EQ(TResultSpool::FilesOf(spool, owner).size(), 2);

    // Before the reset, because the courier is blocked in the share and the server cannot finish
    // stopping until that operation returns.
    hanging.Abort();
    server.reset();
    const QStringList spooled = TResultSpool::FilesOf(spool, owner);
    ASSERT_EQ(spooled.size(), 2) << spooled.join(u' ').toStdString();
    // The terminator record with its line end, at the end of each file, shows that no message was
    // cut short.
    for (const QString& file : spooled) {
        QFile kept(file);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_TRUE(kept.readAll().endsWith("L|1|N\r\n")) << file.toStdString();
    }
}

// A results share that hangs with nothing in the spool: the first analyzer's
// store hangs in it (its last frame waits for the store, and the analyzer will
// give up and send again), but the folder then counts as stalled and another
// analyzer's result goes to the spool at once and is acknowledged.
TEST(TServerControlSpoolTest, AResultsShareThatHangsHoldsOnlyTheFirstStoreInIt)
{
    TControlContext context;
    ASSERT_TRUE(context.Ok());
    std::unique_ptr<TServerControl> server;
    // The stall limit belongs to TResultFile as a whole and not to one server, so it is put back
    // by a destructor, which also runs when an assertion or the skip leaves the test early.
    struct TLimit
    {
        TLimit() { TResultFile::SetStallLimit(std::chrono::milliseconds(200)); }
        ~TLimit() { TResultFile::SetStallLimit(std::chrono::milliseconds(0)); }
    } limit;
    const QString share = context.folder.filePath(u"share"_s);
    THangingMount hanging(share);
    if (!hanging.Mounted()) {
        GTEST_SKIP() << "no hanging file system here: " << hanging.Why();
    }
    TConfigValues values = *context.global->config.Snapshot();
    values.analyzer.directoryToResults = share;
    context.global->config.Publish(values);
    server = std::make_unique<TServerControl>(*context.global, *context.activityLog, context.view);
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server->Activate();
    ASSERT_TRUE(server->Active());

    // Sends one result and stops after the last frame. The flag tells whether that frame was
    // acknowledged, so the main thread can watch two analyzers apart.
    const auto transmit = [](int pAnalyzer, const QByteArray& pSample, std::atomic<bool>& pAcknowledged) {
        linktest::SendAll(pAnalyzer, "\x05");
        EXPECT_EQ(linktest::ReadExactly(pAnalyzer, 1), QByteArray("\x06"));
        for (const QByteArray& text :
             {QByteArray("1H|\\^&|||Host^1|||||||P|1"), "2P|1|||" + pSample, QByteArray("3L|1|N")}) {
            linktest::SendAll(pAnalyzer, linktest::Frame(text));
            // The earlier frames are answered at once. This one may wait as long as the share
            // hangs, so it gets a limit of five minutes in place of the helper's default.
            if (text.startsWith("3L")) {
                // The last frame's reply waits for the store.
                pAcknowledged = linktest::ReadExactly(pAnalyzer, 1, std::chrono::minutes(5)) == QByteArray("\x06");
            } else {
                EXPECT_EQ(linktest::ReadExactly(pAnalyzer, 1), QByteArray("\x06")) << text.toStdString();
            }
        }
    };
    const int first = linktest::ConnectTo(port);
    const int second = linktest::ConnectTo(port);
    // The fatal checks are done before any script starts: returning from the test with a thread
    // not yet joined would end the program.
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::atomic<bool> firstAcknowledged = false;
    std::atomic<bool> secondAcknowledged = false;
    std::thread firstScript([&] { transmit(first, "SMP05", firstAcknowledged); });
    // The first store is inside the share, and has been for longer than the limit.
    const bool stalled = QTest::qWaitFor([&] { return TResultFile::Stalled(share); }, 60000);
    EXPECT_TRUE(stalled);
    std::thread secondScript([&] { transmit(second, "SMP06", secondAcknowledged); });
    const bool served = QTest::qWaitFor([&] { return secondAcknowledged.load(); }, 60000);
    EXPECT_TRUE(served) << context.view.logLines.join(u'\n').toStdString();
    // The first analyzer is still waiting for its reply, so the second did not get through merely
    // because the share had come back.
    EXPECT_FALSE(firstAcknowledged);
    const QString spool = TResultSpool::FolderOf(context.global->config);
    const QString owner = TResultSpool::OwnerOf(context.global->config);
    // Holds SMP06 alone; SMP05 is still inside the share and not in the spool yet.
    EXPECT_EQ(TResultSpool::FilesOf(spool, owner).size(), 1);

    // The share fails instead: the first store gives up, into the spool too.
    hanging.Abort();
    const bool ended = QTest::qWaitFor([&] { return firstAcknowledged.load(); }, 60000);
    EXPECT_TRUE(ended) << context.view.logLines.join(u'\n').toStdString();
    // Joined after the share has failed: until then the first script is held in its read of the
    // last reply.
    firstScript.join();
    secondScript.join();
    close(first);
    close(second);
    server.reset();
    // SMP05 has joined SMP06: the failed store kept its result, and the acknowledgement the
    // analyzer got stands for a message that is still there.
    EXPECT_EQ(TResultSpool::FilesOf(spool, owner).size(), 2);
}

}  // namespace
