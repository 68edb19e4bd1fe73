/*
 * Drives a TServerControl against an analyzer played by the test and checks what can be seen from
 * outside: the log lines and calls its view recorded, the files in a temporary results folder, and
 * the list of back-off waits. A typical test publishes a link configuration, switches the server
 * on, waits for a log line, lets the analyzer talk and switches the server off again. The link
 * threads wait for the main thread to write their log lines, so any wait here has to keep pumping
 * Lines(). Blocking analyzer scripts therefore run on a thread of their own. The last tests check
 * the back-off and its text without a link.
 */
#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ControlTestSupport.h"
#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "SerialTestSupport.h"
#include "control/TServerControl.h"
#include "link/TSerialPort.h"
#include "link/TTcpDialer.h"
#include "link/TTcpListener.h"

// The switch of a serial line and of a TCP client to an analyzer that is the
// server: the configured mode started and stopped by the same switch, the
// log lines of a start and of each failure, the back-off, and results stored
// once whatever the line does. Serial lines are real pseudo-terminals joined
// by socat; the analyzer server is a listener of the test on 127.0.0.1.

namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using controltest::TControlContext;
using controltest::TWatchdog;
using linktest::Frame;
using serialtest::TSocatPair;

// Upper bound of one wait. A passing test goes on as soon as its condition holds, so a generous
// value costs time only on failure.
constexpr auto kDeadline = 30s;

// One ASTM message of five records, H, P, O, R and L, each text starting with its frame number 1
// to 5. They must be sent in this order. SMP01 in the P and O records is the name the stored file
// is expected to carry.
const QByteArray kH = "1H|\\^&|||Analyzer^1|||||||P|1";
const QByteArray kP = "2P|1||SMP01||SILVA";
const QByteArray kO = "3O|1|SMP01||^^^GLU";
const QByteArray kR = "4R|1|^^^GLU|98|mg/dL";
const QByteArray kL = "5L|1|N";

// Common base of the serial and client tests: a server with short back-off waits, a results folder
// and a lock folder of its own, and the pumping that lets the link threads make progress.
class TLinkModesTest : public ::testing::Test
{
protected:
    // A failed assertion ends SetUp early and leaves server null, which TearDown has to cope with.
    void SetUp() override
    {
        ASSERT_TRUE(context.Ok());
        ASSERT_TRUE(results.isValid());
        ASSERT_TRUE(scratch.isValid());
        // The lock folder is static state of TSerialPort, shared by the whole process. The old
        // value is kept so that TearDown can put it back, and the test's locks land in scratch.
        lockFolder = TSerialPort::LockFolder();
        TSerialPort::SetLockFolder(scratch.path());
        server = std::make_unique<TServerControl>(*context.global, *context.activityLog, context.view);
        // Small waits: the doubling and its cap are seen in milliseconds.
        server->SetLinkBackoff(TBackoff(20ms, 160ms));
    }
    void TearDown() override
    {
        // Null when SetUp was skipped or failed: gtest calls TearDown in these cases too.
        if (server) {
            const TWatchdog watchdog("StopServer", 30s);
            server->StopServer();
        }
        // The server goes before the lock folder is changed back and before the context it was
        // built on is destroyed.
        server.reset();
        TSerialPort::SetLockFolder(lockFolder);
    }

    // Publishes a configuration built from the current snapshot. The link part starts from
    // defaults each time, so a second call in the same test inherits no host, port or device from
    // the first. Tests call it while the link is stopped, then activate.
    void Configure(const std::function<void(TLinkSettings&)>& pEdit)
    {
        TConfigValues values = *context.global->config.Snapshot();
        values.analyzer.directoryToResults = results.path();
        values.link = TLinkSettings();
        values.link.inFile = true;
        pEdit(values.link);
        context.global->config.Publish(values);
    }

    void ConfigureSerial(const QString& pDevice)
    {
        Configure([&](TLinkSettings& pLink) {
            pLink.mode = TLinkSettings::TMode::Serial;
            pLink.device = pDevice;
        });
    }

    void ConfigureClient(quint16 pPort)
    {
        Configure([&](TLinkSettings& pLink) {
            pLink.mode = TLinkSettings::TMode::TcpClient;
            pLink.host = u"127.0.0.1"_s;
            pLink.port = pPort;
        });
    }

    // The lines the view shows, the lines of the link threads written.
    QStringList Lines()
    {
        // Both steps are needed: the pending log lines are run first, then the event loop delivers
        // what is queued for this thread. Only after that is the view's list up to date.
        context.activityLog->RunPendingLines();
        QCoreApplication::processEvents();
        return context.view.logLines;
    }
    // Counts exact matches of a whole line. For part of a line the tests filter Lines() instead.
    int Count(const QString& pLine) { return int(Lines().count(pLine)); }

    // Runs the main thread's share (log lines, state) until pPredicate holds.
    bool WaitFor(const std::function<bool()>& pPredicate, std::chrono::milliseconds pDeadline = kDeadline)
    {
        // The predicate is tested before the clock, so a condition that already holds passes
        // whatever the deadline. A timeout is recorded as a non-fatal failure and returned as
        // false; callers that can't go on wrap the call in ASSERT_TRUE.
        const auto end = std::chrono::steady_clock::now() + pDeadline;
        while (!pPredicate()) {
            if (std::chrono::steady_clock::now() >= end) {
                ADD_FAILURE() << "not within the deadline; log:\n" << Lines().join(u'\n').toStdString();
                return false;
            }
            // Pumped even when the predicate does not read the log: a link thread waiting for its
            // line to be written would otherwise stand still, and the condition might never come
            // true.
            Lines();
            // With no descriptors poll is a plain sleep, here of 2 ms between two looks.
            poll(nullptr, 0, 2);
        }
        return true;
    }
    // Plays the analyzer on a thread of its own while this thread writes the
    // log lines the link threads hand over (they wait for it).
    void Analyzer(const std::function<void()>& pScript)
    {
        // Set as the last step of the player. A fatal assertion inside pScript returns only from
        // the function it stands in, so done is still set; callers check HasFailure() afterwards
        // to end the test itself.
        std::atomic<bool> done{false};
        std::thread player([&] {
            pScript();
            done = true;
        });
        WaitFor([&] { return done.load(); }, 120s);
        // A std::thread still joinable at its destruction ends the program, so the join happens
        // after a timeout too.
        player.join();
        Lines();
    }
    // Waits for at least pCount copies, counted from the start of the test. A line expected a
    // second time needs pCount 2, or the first copy satisfies the wait at once.
    bool WaitForLine(const QString& pLine, int pCount = 1)
    {
        return WaitFor([&] { return Count(pLine) >= pCount; });
    }

    // Hidden files are listed too, so a leftover dot file would break the exact comparisons with
    // SMP01.astm.
    QStringList Files() const { return QDir(results.path()).entryList(QDir::Files | QDir::Hidden); }
    // The five lines are the records kH to kL, one line each.
    QString Saved() const { return u"*** Resultado SALVO: %1/SMP01.astm (5 linhas)"_s.arg(results.path()); }

    TControlContext context;
    QTemporaryDir results;
    QTemporaryDir scratch;
    QString lockFolder;
    std::unique_ptr<TServerControl> server;
};

// ---- Serial

class TSerialModeTest : public TLinkModesTest
{
protected:
    void SetUp() override
    {
        // Checked before the base SetUp, so that a skipped test builds no server.
        if (!serialtest::SocatAvailable()) {
            GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
        }
        TLinkModesTest::SetUp();
    }
    void TearDown() override
    {
        // Tests that close the descriptor themselves set it back to -1, which keeps it from being
        // closed twice here.
        if (analyzer >= 0) {
            close(analyzer);
        }
        TLinkModesTest::TearDown();
    }

    // Paths of the two ends given to socat. A new TSocatPair on the same paths stands for the
    // device being plugged in again.
    QString QuillonEnd() const { return scratch.filePath(u"quillon-end"_s); }
    QString AnalyzerEnd() const { return scratch.filePath(u"analyzer-end"_s); }
    QString Opened() const { return u"[OK] Porta serial %1 aberta (9600 8N1)"_s.arg(QuillonEnd()); }

    // The analyzer sends one whole result message, byte by byte, each step
    // acknowledged.
    void SendResult(bool pByteByByte)
    {
        // Six steps are acknowledged: ENQ (0x05) and five frames, each answered by one ACK (0x06).
        // The next chunk goes out only after the ACK, as the protocol demands.
        for (const QByteArray& chunk : {QByteArray("\x05"), Frame(kH), Frame(kP), Frame(kO), Frame(kR), Frame(kL)}) {
            serialtest::TtySend(analyzer, chunk, pByteByByte);
            ASSERT_EQ(serialtest::TtyReadExactly(analyzer, 1), "\x06") << Lines().join(u'\n').toStdString();
        }
        // EOT (0x04) gets no answer, so returning from here does not mean the server has handled
        // it. Callers wait for a log line before they look at the files.
        serialtest::TtySend(analyzer, "\x04", pByteByByte);
    }

    // Descriptor of the analyzer's end of the line, -1 while not open. The fixture owns it and
    // TearDown closes it.
    int analyzer = -1;
};

TEST_F(TSerialModeTest, AResultByteByByteIsStoredAndTheLineIsLocked)
{
    TSocatPair line(QuillonEnd(), AnalyzerEnd());
    QString error;
    ASSERT_TRUE(line.Start(error)) << error.toStdString();
    ConfigureSerial(QuillonEnd());
    server->Toggle();
    EXPECT_TRUE(server->Active());
    ASSERT_TRUE(WaitForLine(Opened()));
    // The open state is waited for on its own, since the log line alone does not prove that
    // LinkOpen() already returns true.
    EXPECT_TRUE(WaitFor([&] { return server->LinkOpen(); }));
    EXPECT_TRUE(context.view.calls.contains(
        u"ShowServerState(portEditable=false, Desativar, statusVisible=true, logsEnabled=true)"_s));
    EXPECT_TRUE(context.view.calls.contains(u"SetConnectivityCaption(Conectividade: ATIVO)"_s));

    // The UUCP lock, with the pid in ten characters, and the flock: a second
    // program finds the line taken.
    const QString lockFile = scratch.filePath(TSerialPort::LockFileName(QuillonEnd()));
    QFile lock(lockFile);
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly)) << lockFile.toStdString();
    // The number is padded with spaces on the left: pid 1234 gives six spaces, the four digits and
    // a newline, 11 bytes in all.
    EXPECT_EQ(lock.readAll(), QStringLiteral("%1\n").arg(getpid(), 10).toLatin1());
    // The path given ends in quillon-end, yet the lock is named after the pseudo-terminal behind
    // that link. Different names of one terminal thus lead to the same lock.
    EXPECT_TRUE(TSerialPort::LockFileName(QuillonEnd()).startsWith(u"LCK..pts_"_s));
    QString reason;
    // The second program is played by this process, with the same settings while the server holds
    // the line. Open must return no context and give the reason in words.
    EXPECT_FALSE(TSerialPort::Open(context.global->config.Snapshot()->link, reason).context);
    EXPECT_EQ(reason, u"em uso por outro programa"_s);

    analyzer = serialtest::OpenAnalyzerEnd(AnalyzerEnd());
    ASSERT_GE(analyzer, 0);
    Analyzer([&] { SendResult(true); });
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitForLine(u"Finalizando recebimento de dados."_s));
    EXPECT_EQ(Files(), QStringList{u"SMP01.astm"_s});
    EXPECT_EQ(Count(Saved()), 1);
    EXPECT_EQ(Count(u"Nova conexão: %1"_s.arg(QuillonEnd())), 1);

    // The switch stops it, at once, and the lock goes.
    {
        // The inner block ends the watchdog right after the switch, so its 10 s cover the stop and
        // not the checks that follow.
        const TWatchdog watchdog("Toggle", 10s);
        server->Toggle();
    }
    EXPECT_FALSE(server->Active());
    EXPECT_TRUE(WaitForLine(u"Conexão encerrada: %1"_s.arg(QuillonEnd())));
    EXPECT_FALSE(QFile::exists(lockFile));
    EXPECT_TRUE(context.view.calls.contains(u"SetConnectivityCaption(Conectividade)"_s));
}

TEST_F(TSerialModeTest, AVanishedLineIsOpenedAgainAfterTheBackOff)
{
    // Held by pointer so that the dead pair can be replaced by a new one later in the test.
    auto line = std::make_unique<TSocatPair>(QuillonEnd(), AnalyzerEnd());
    QString error;
    ASSERT_TRUE(line->Start(error)) << error.toStdString();
    ConfigureSerial(QuillonEnd());
    server->Activate();
    ASSERT_TRUE(WaitForLine(Opened()));
    analyzer = serialtest::OpenAnalyzerEnd(AnalyzerEnd());
    ASSERT_GE(analyzer, 0);
    // The analyzer is in the middle of a message when its adapter goes.
    Analyzer([&] {
        // ENQ and the header are acknowledged, then the sender falls silent: the server now holds
        // an unfinished message that must not reach the results folder.
        serialtest::TtySend(analyzer, "\x05");
        ASSERT_EQ(serialtest::TtyReadExactly(analyzer, 1), "\x06");
        serialtest::TtySend(analyzer, Frame(kH));
        ASSERT_EQ(serialtest::TtyReadExactly(analyzer, 1), "\x06");
    });
    ASSERT_FALSE(HasFailure());
    close(analyzer);
    analyzer = -1;
    line->Kill();
    ASSERT_TRUE(WaitForLine(u"Conexão encerrada: %1"_s.arg(QuillonEnd())));
    ASSERT_TRUE(WaitForLine(
        u"[ERRO] Porta serial %1 indisponível: conexão perdida. Nova tentativa em 0.02 s."_s.arg(QuillonEnd())));
    // Until socat's links are gone the old terminal may still be found (and
    // refuse): the reason changes, each logged once, the waits doubling.
    const QString missing =
        u"[ERRO] Porta serial %1 indisponível: dispositivo não encontrado. Nova tentativa em "_s.arg(QuillonEnd());
    ASSERT_TRUE(WaitFor([&] { return !Lines().filter(missing).isEmpty(); }));
    // Three further attempts have to pass with the reason unchanged. Without them the check for a
    // single log line could succeed merely because no retry had happened yet.
    const int attempts = server->Link().Attempts();
    ASSERT_TRUE(WaitFor([&] { return server->Link().Attempts() >= attempts + 3; }));
    // Once per change of reason.
    EXPECT_EQ(Lines().filter(missing).size(), 1);
    // Each error line about the port is also an "indisponível" line, so no other kind of error
    // slipped in. At most three are allowed: the lost connection, possibly a refusal by the old
    // terminal, and the missing device.
    EXPECT_EQ(Lines().filter(u"[ERRO] Porta serial "_s).size(), Lines().filter(u" indisponível: "_s).size());
    EXPECT_LE(Lines().filter(u"[ERRO] Porta serial "_s).size(), 3);

    // Plugged in again: served again, and the message sent again whole is
    // stored once.
    line = std::make_unique<TSocatPair>(QuillonEnd(), AnalyzerEnd());
    ASSERT_TRUE(line->Start(error)) << error.toStdString();
    // The count is 2 because the line logged by the first opening is still in the list.
    ASSERT_TRUE(WaitForLine(Opened(), 2));
    analyzer = serialtest::OpenAnalyzerEnd(AnalyzerEnd());
    ASSERT_GE(analyzer, 0);
    Analyzer([&] { SendResult(false); });
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitForLine(Saved()));
    // One file and one saved line: the header received before the loss left nothing behind.
    EXPECT_EQ(Files(), QStringList{u"SMP01.astm"_s});
    EXPECT_EQ(Count(Saved()), 1);
}

TEST_F(TSerialModeTest, AMissingDeviceAndOneThatIsNoTerminalAreLoggedOnce)
{
    const QString device = scratch.filePath(u"ttyUSB9"_s);
    ConfigureSerial(device);
    server->Toggle();
    EXPECT_TRUE(server->Active());
    const QString missing =
        u"[ERRO] Porta serial %1 indisponível: dispositivo não encontrado. Nova tentativa em 0.02 s."_s.arg(device);
    ASSERT_TRUE(WaitForLine(missing));
    // Six waits mean that the failure was repeated, which gives the single log line checked next
    // its meaning.
    ASSERT_TRUE(WaitFor([&] { return server->Link().Waits().size() >= 6; }));
    EXPECT_EQ(Count(missing), 1);
    // The waits double up to the cap.
    const std::vector<std::chrono::milliseconds> waits = server->Link().Waits();
    const std::vector<std::chrono::milliseconds> expected = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
    // Only the first six are compared, as the link keeps trying and the list may already be
    // longer. From 20 ms the wait doubles to 40, 80 and 160; the next step would be 320 and is
    // held at 160.
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 6), expected);

    // A file in its place is no serial line.
    QFile file(device);
    // Opening for writing creates an empty regular file at the device's path. The reason changes
    // and is logged anew, but the back-off does not start over: it is at its cap by now, hence
    // 0.16 s in the line.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(WaitForLine(
        u"[ERRO] Porta serial %1 indisponível: não é uma porta serial. Nova tentativa em 0.16 s."_s.arg(device)));
    {
        const TWatchdog watchdog("Toggle", 10s);
        server->Toggle();
    }
    EXPECT_FALSE(server->Active());
}

TEST_F(TSerialModeTest, ADeviceWithoutPermissionSaysSoInWords)
{
    // Skipped and not failed, because mode 000 would not keep root from opening the file.
    if (geteuid() == 0) {
        GTEST_SKIP() << "as root the permission checks do not apply: root opens a device of mode 000";
    }
    const QString device = scratch.filePath(u"ttyS9"_s);
    QFile file(device);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The file is no terminal either, yet the missing permission must be the reason reported.
    ASSERT_EQ(chmod(QFile::encodeName(device).constData(), 0), 0);
    ConfigureSerial(device);
    server->Activate();
    EXPECT_TRUE(WaitForLine(u"[ERRO] Porta serial %1 indisponível: sem permissão (o usuário não está no grupo "
                            u"dialout). Nova tentativa em 0.02 s."_s.arg(device)));
}

TEST_F(TSerialModeTest, StopWhileTheLineIsOpenAndWhileWaitingNeverHangs)
{
    TSocatPair line(QuillonEnd(), AnalyzerEnd());
    QString error;
    ASSERT_TRUE(line.Start(error)) << error.toStdString();
    ConfigureSerial(QuillonEnd());
    server->Activate();
    ASSERT_TRUE(WaitForLine(Opened()));
    {
        // The watchdog ends the test if the stop waits on the open line.
        const TWatchdog watchdog("StopServer", 10s);
        server->StopServer();
    }
    // A first wait of a minute is cut short by the stop too.
    server->SetLinkBackoff(TBackoff(60s, 60s));
    ConfigureSerial(scratch.filePath(u"none"_s));
    server->Activate();
    // The wait must be listed when it begins: it lasts 60 s, and WaitFor gives up after 30 s. Once
    // it is listed, the stop below meets a link that is waiting.
    ASSERT_TRUE(WaitFor([&] { return server->Link().Waits().size() >= 1; }));
    const TWatchdog watchdog("DeactiveSocket", 10s);
    server->DeactiveSocket();
    EXPECT_FALSE(server->Active());
}

// ---- TCP client

// A listener on 127.0.0.1 that plays the analyzer as the server.
class TAnalyzerServer final
{
public:
    // Takes a free port and does not listen yet: connections are refused.
    TAnalyzerServer()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves sin_port at 0, which asks the kernel for a free port;
        // getsockname then tells which one. Closing the socket keeps only the number, for Listen
        // to bind later.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        close(fd);
    }
    ~TAnalyzerServer() { Close(); }

    // Binds the port chosen by the constructor, so the client that has been refused on it now gets
    // through. Returns false if binding or listening fails. The socket stays in listenFd until
    // Close.
    bool Listen()
    {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Lets the bind succeed although connections closed earlier on this port may still be in
        // TIME_WAIT.
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listenFd, 4) == 0;
    }
    // The next connection, or -1 when none came by the deadline.
    int Accept(const std::function<void()>& pWhileWaiting)
    {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            pollfd entry{listenFd, POLLIN, 0};
            if (poll(&entry, 1, 5) > 0) {
                return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            }
            pWhileWaiting();
        }
        return -1;
    }
    // May be called repeatedly: a test closes the listener early and the destructor calls it
    // again, finding -1.
    void Close()
    {
        if (listenFd >= 0) {
            close(listenFd);
            listenFd = -1;
        }
    }

    quint16 port = 0;
    int listenFd = -1;
};

class TClientModeTest : public TLinkModesTest
{
protected:
    // An empty pReply means that no answer is expected, as for EOT, and nothing is read. A wrong
    // answer is a non-fatal failure, so the script goes on to its end.
    void Exchange(int pFd, const QByteArray& pSend, const QByteArray& pReply)
    {
        linktest::SendAll(pFd, pSend);
        if (!pReply.isEmpty()) {
            EXPECT_EQ(linktest::ReadExactly(pFd, int(pReply.size())), pReply);
        }
    }
    QString Name() const { return u"127.0.0.1:%1"_s.arg(analyzer.port); }
    QString Unreachable(const QString& pReason, const QString& pSeconds) const
    {
        return u"[ERRO] Aparelho %1 inacessível: %2. Nova tentativa em %3 s."_s.arg(Name(), pReason, pSeconds);
    }

    TAnalyzerServer analyzer;
};

TEST_F(TClientModeTest, RefusedThenAcceptedThenDroppedMidMessageThenBack)
{
    ConfigureClient(analyzer.port);
    server->Toggle();
    EXPECT_TRUE(server->Active());
    // Refused: the waits double to their cap, the reason logged once.
    ASSERT_TRUE(WaitForLine(Unreachable(u"conexão recusada"_s, u"0.02"_s)));
    ASSERT_TRUE(WaitFor([&] { return server->Link().Waits().size() >= 6; }));
    const std::vector<std::chrono::milliseconds> waits = server->Link().Waits();
    const std::vector<std::chrono::milliseconds> expected = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
    // Same doubling as on the serial line: 20, 40, 80, then 160 ms from the fourth wait on.
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 6), expected);
    EXPECT_EQ(Count(Unreachable(u"conexão recusada"_s, u"0.02"_s)), 1);
    EXPECT_FALSE(server->LinkOpen());

    // The analyzer comes up: connected, and it drops the line mid-message.
    ASSERT_TRUE(analyzer.Listen());
    // The link is still redialing with at most 160 ms between attempts, so a connection arrives
    // soon after the port listens.
    int fd = analyzer.Accept([&] { Lines(); });
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitForLine(u"[OK] Conectado ao aparelho %1"_s.arg(Name())));
    ASSERT_TRUE(WaitFor([&] { return server->LinkOpen(); }));
    Analyzer([&] {
        Exchange(fd, "\x05", "\x06");
        Exchange(fd, Frame(kH), "\x06");
        Exchange(fd, Frame(kP), "\x06");
    });
    close(fd);
    ASSERT_TRUE(WaitForLine(u"Conexão encerrada: %1"_s.arg(Name())));
    // The wait is back at 0.02 s although it had reached 0.16 s before: a connection that was made
    // starts the back-off over.
    ASSERT_TRUE(WaitForLine(Unreachable(u"conexão perdida"_s, u"0.02"_s)));
    // ENQ, H and P were acknowledged, but the message never ended, so nothing may be stored.
    EXPECT_TRUE(Files().isEmpty());

    // Back: the whole message, stored before its last ACK; then sent again on
    // a new connection (the analyzer did not see that ACK): stored once.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        fd = analyzer.Accept([&] { Lines(); });
        ASSERT_GE(fd, 0);
        Analyzer([&] {
            // The L frame is left out of the loop because the file is checked between its ACK and
            // the EOT.
            for (const QByteArray& chunk : {QByteArray("\x05"), Frame(kH), Frame(kP), Frame(kO), Frame(kR)}) {
                Exchange(fd, chunk, "\x06");
            }
            linktest::SendAll(fd, Frame(kL));
            EXPECT_EQ(linktest::ReadExactly(fd, 1), "\x06");
            // Stored before its last ACK.
            EXPECT_EQ(Files(), QStringList{u"SMP01.astm"_s});
            Exchange(fd, "\x04", "");
        });
        ASSERT_TRUE(WaitForLine(u"Finalizando recebimento de dados."_s, round));
        close(fd);
        // The dropped connection already logged this line once, so round 1 waits for the second
        // copy and round 2 for the third.
        ASSERT_TRUE(WaitForLine(u"Conexão encerrada: %1"_s.arg(Name()), round + 1));
    }
    EXPECT_EQ(Count(Saved()), 1);
    // The second round was received in full and recognised as a repeat: one such line, and still
    // one saved line and one file.
    EXPECT_EQ(Lines().filter(u"Mensagem repetida pelo equipamento"_s).size(), 1);
    EXPECT_EQ(Files(), QStringList{u"SMP01.astm"_s});
    EXPECT_EQ(context.global->config.Snapshot()->link.port, analyzer.port);

    // Stopping while the analyzer is away never hangs.
    analyzer.Close();
    const TWatchdog watchdog("Toggle", 10s);
    // With the listener gone the link is back to failing and waiting, the state in which this stop
    // has to succeed.
    server->Toggle();
    EXPECT_FALSE(server->Active());
}

// Both ends Quillon serves, the connection it made and the one its server
// accepted, probe a silent peer: after 60 s, every 10 s, six times.
TEST_F(TClientModeTest, KeepAliveIsOnForTheClientAndTheServersConnections)
{
    // Reads the options back from the kernel, so the check covers what is in force on the socket.
    // With these values a silent peer is given up after about 60 + 6 * 10 = 120 s.
    const auto expectProbes = [](int pFd) {
        ASSERT_GE(pFd, 0);
        const struct
        {
            const char* name;
            int level;
            int option;
            int value;
        } rows[] = {
            {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
            {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 60},
            {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 10},
            {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 6},
        };
        for (const auto& row : rows) {
            int value = 0;
            socklen_t size = sizeof value;
            ASSERT_EQ(getsockopt(pFd, row.level, row.option, &value, &size), 0) << row.name;
            EXPECT_EQ(value, row.value) << row.name;
        }
    };

    ASSERT_TRUE(analyzer.Listen());
    QString reason;
    // The event is never signalled, so nothing cuts the dialing short. It is closed as soon as
    // Connect has returned.
    const int stop = eventfd(0, EFD_CLOEXEC);
    const TLinkRunner::TOpened opened = TTcpDialer::Connect(u"127.0.0.1"_s, analyzer.port, stop, reason);
    close(stop);
    ASSERT_TRUE(opened.context) << reason.toStdString();
    EXPECT_EQ(opened.context->PeerName(), Name());
    SCOPED_TRACE("client");
    expectProbes(opened.context->Descriptor());
    // Accepting after Connect has returned works on one thread, because the kernel completes the
    // handshake for a listening socket and keeps the connection queued.
    const int accepted = analyzer.Accept([] {});
    ASSERT_GE(accepted, 0);
    close(accepted);

    TTcpListener listener;
    QString error;
    // Port 0 lets the system choose; listener.Port() gives the number to connect to.
    ASSERT_TRUE(listener.Start(u"127.0.0.1"_s, 0, error)) << error.toStdString();
    const int peer = linktest::ConnectTo(listener.Port());
    ASSERT_GE(peer, 0);
    // The connect can succeed before the listener has taken the connection, so its list is awaited
    // before front() is used.
    ASSERT_TRUE(WaitFor([&] { return !listener.LockList().contexts().empty(); }));
    {
        SCOPED_TRACE("server");
        // The locked list lives only in this block and is gone before the listener is stopped.
        const auto list = listener.LockList();
        expectProbes(list.contexts().front()->Descriptor());
    }
    close(peer);
    listener.Stop();
}

TEST_F(TClientModeTest, AnUnconfiguredAnalyzerAndAnUnknownNameAreReasonsToo)
{
    // Port 0 counts as not configured. It is reported as a reason like any other and tried again
    // after the usual wait.
    ConfigureClient(0);
    server->Activate();
    EXPECT_TRUE(WaitForLine(u"[ERRO] Aparelho 127.0.0.1:0 inacessível: endereço ou porta do aparelho não "
                            u"configurados. Nova tentativa em 0.02 s."_s));
    server->DeactiveSocket();
    Configure([](TLinkSettings& pLink) {
        pLink.mode = TLinkSettings::TMode::TcpClient;
        // The top-level name "invalid" is reserved and never resolves, so the lookup fails on any
        // network.
        pLink.host = u"no-such-analyzer.invalid"_s;
        pLink.port = 5100;
    });
    server->Activate();
    EXPECT_TRUE(WaitFor([&] {
        // Matched by its beginning only, which leaves the length of the announced wait open.
        return !Lines()
                    .filter(u"[ERRO] Aparelho no-such-analyzer.invalid:5100 inacessível: endereço não encontrado"_s)
                    .isEmpty();
    }));
    const TWatchdog watchdog("DeactiveSocket", 10s);
    server->DeactiveSocket();
}

TEST_F(TLinkModesTest, SecondsOfTheWaitInTheLog)
{
    // Whole seconds are written without a fraction, others with just the decimals they need: 250
    // ms is 0.25 and 20 ms is 0.02.
    EXPECT_EQ(TServerControl::SecondsText(5000ms), u"5"_s);
    EXPECT_EQ(TServerControl::SecondsText(60000ms), u"60"_s);
    EXPECT_EQ(TServerControl::SecondsText(250ms), u"0.25"_s);
    EXPECT_EQ(TServerControl::SecondsText(20ms), u"0.02"_s);
}

TEST(TBackoffTest, DoublesToTheCapAndStartsOverAfterAReset)
{
    TBackoff backoff(5000ms, 60000ms);
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 6; ++i) {
        waits.push_back(backoff.NextWait());
    }
    // After 40000 the doubling would give 80000, which the cap cuts to 60000; from then on the
    // wait stays there.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5000ms, 10000ms, 20000ms, 40000ms, 60000ms, 60000ms}));
    backoff.Reset();
    EXPECT_EQ(backoff.NextWait(), 5000ms);
    // With the first wait equal to the cap there is nothing to double: each wait is 60000 ms.
    TBackoff capped(60000ms, 60000ms);
    EXPECT_EQ(capped.NextWait(), 60000ms);
    EXPECT_EQ(capped.NextWait(), 60000ms);
}

}  // namespace
