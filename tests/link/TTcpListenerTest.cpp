/*
 * Starts a TTcpListener with a TConnectionHandler on a loopback port and plays the analyzers
 * through plain sockets. An analyzer sends ENQ, frames and EOT and reads back one ACK byte for the
 * ENQ and for each frame, while the server's side is followed through its log lines. Those lines
 * come from server threads, so the tests wait for them, and NameOf ties a socket to its lines.
 * Handlers are attached and admission rules set before the start. Tests that lower the descriptor
 * limit change it for the whole process.
 */
#include <atomic>
#include <deque>
#include <random>
#include <thread>

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "config/TConfigJson.h"
#include "link/TConnectionHandler.h"
#include "link/TTcpListener.h"
#include "util/TDescriptorLimit.h"

// The whole link over loopback: listener, connection threads, handler, and
// analyzers scripted in the test.

namespace {

using linktest::ConnectTo;
using linktest::Frame;
using linktest::ReadExactly;
using linktest::SendAll;

// The socket's own address is what the server sees as its peer, so this text matches the one in
// the log. It can be read only while the descriptor is open: a test that closes first has to take
// the name before that.
QString NameOf(int pFd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(pFd, reinterpret_cast<sockaddr*>(&address), &length);
    return QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port));
}

// Gives a condition for WaitFor that holds once some line equals pLine in full; a line that merely
// contains it does not count. The text is copied into the condition, so a temporary may be passed.
auto HasLine(const QString& pLine)
{
    return [pLine](const QStringList& pLines) { return pLines.contains(pLine); };
}

// Members are destroyed from the last to the first, so the server goes before the handler, and the
// handler before the log, lock and configuration it was built on.
class TTcpListenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(results.isValid());
        TConfigValues values;
        values.analyzer.directoryToResults = results.path();
        config.Publish(values);
        // A frame left open is acknowledged as it stands after this long.
        handler.timers.openFrameMs = 100;
        // Attached before the start, so the first connection already finds the handler. Port 0
        // lets the system choose a free port, which Port() then gives, so test runs side by side
        // do not collide.
        handler.AttachTo(server);
        QString error;
        ASSERT_TRUE(server.Start(QStringLiteral("127.0.0.1"), 0, error)) << error.toStdString();
        ASSERT_NE(server.Port(), 0);
    }
    void TearDown() override { server.Stop(); }

    // Returns once the server has logged the connection; the tests that look at the server's list
    // right after rely on this. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    int Connect()
    {
        const int fd = ConnectTo(server.Port());
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(log.WaitFor(HasLine(QStringLiteral("Nova conexão: ") + NameOf(fd))));
        return fd;
    }

    bool WaitClosed(int pFd) { return log.WaitFor(HasLine(QStringLiteral("Conexão encerrada: ") + NameOf(pFd))); }

    QTemporaryDir results;
    TConfigJson config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler{log.Function(), config, nullptr, dbLock};
    TTcpListener server;
};

TEST_F(TTcpListenerTest, ServesAScriptedAnalyzer)
{
    const int fd = Connect();
    const QString name = NameOf(fd);
    SendAll(fd, "\x05");
    EXPECT_EQ(ReadExactly(fd, 1), QByteArray("\x06"));
    // Three frames go out in one piece, so the server has to find their ends itself and answer
    // with three ACKs.
    SendAll(fd, Frame("1H|\\^&") + Frame("2P|1") + Frame("3L|1|N"));
    EXPECT_EQ(ReadExactly(fd, 3), QByteArray("\x06\x06\x06"));
    SendAll(fd, "\x04");
    ASSERT_TRUE(log.WaitFor(HasLine(QStringLiteral("Finalizando recebimento de dados."))));
    {
        // The list stays locked while this object lives. The block gives it up before the
        // connection is closed, when the server has to take the entry out.
        auto list = server.LockList();
        ASSERT_EQ(list.contexts().size(), 1u);
        EXPECT_EQ(list.contexts().front()->PeerIP() + u':' + QString::number(list.contexts().front()->PeerPort()),
                  name);
    }
    close(fd);
    ASSERT_TRUE(log.WaitFor(HasLine(QStringLiteral("Conexão encerrada: ") + name)));
    EXPECT_EQ(log.Lines().first(), QStringLiteral("-----------------------------------"));
}

TEST_F(TTcpListenerTest, AnswersWhatArrivedBeforeThePeerClosedItsSendingSide)
{
    const int fd = Connect();
    SendAll(fd, "\x05");
    // Only the sending side is shut: the server reads the end of the stream right behind the ENQ,
    // but can still write its answer.
    shutdown(fd, SHUT_WR);
    // The ACK still comes, then the server closes: the half-closed connection
    // does not keep a pass spinning.
    EXPECT_EQ(linktest::ReadUntilClosed(fd), QByteArray("\x06"));
    EXPECT_TRUE(WaitClosed(fd));
    close(fd);
}

TEST_F(TTcpListenerTest, APeerVanishingMidFrameLeavesTheOthersServed)
{
    const int gone = Connect();
    const int other = Connect();
    const QString goneName = NameOf(gone);
    SendAll(gone, "\x05");
    EXPECT_EQ(ReadExactly(gone, 1), QByteArray("\x06"));
    SendAll(gone,
            "\x02"
            "1H|\\^&|||half a fra");
    // No end comes: the open frame is acknowledged when no byte follows it.
    EXPECT_EQ(ReadExactly(gone, 1), QByteArray("\x06"));
    // Lingering for zero seconds makes close reset the connection instead of ending it in order,
    // so the server meets an error rather than a plain end of stream.
    const linger abort{1, 0};
    setsockopt(gone, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(gone);
    EXPECT_TRUE(log.WaitFor(HasLine(QStringLiteral("Conexão encerrada: ") + goneName)));

    SendAll(other, "\x05");
    EXPECT_EQ(ReadExactly(other, 1), QByteArray("\x06"));
    close(other);
}

TEST_F(TTcpListenerTest, ClosesOneConnectionFromAnotherThread)
{
    const int first = Connect();
    const int second = Connect();
    {
        auto list = server.LockList();
        ASSERT_EQ(list.contexts().size(), 2u);
        for (const auto& context : list.contexts()) {
            if (context->PeerPort() == NameOf(first).section(u':', 1).toUShort()) {
                context->Disconnect();
            }
        }
    }
    EXPECT_EQ(linktest::ReadUntilClosed(first), QByteArray());
    EXPECT_TRUE(WaitClosed(first));
    SendAll(second, "\x05");
    EXPECT_EQ(ReadExactly(second, 1), QByteArray("\x06"));
    close(first);
    close(second);
}

TEST_F(TTcpListenerTest, SixtyFourConnectionsAtOnce)
{
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
        fds.push_back(ConnectTo(server.Port()));
        ASSERT_GE(fds.back(), 0);
    }
    // One ACK for the ENQ, then one for each frame.
    const std::pair<QByteArray, QByteArray> exchanges[] = {{"\x05", "\x06"},
                                                           {Frame("1H|\\^&") + Frame("2L|1|N"), "\x06\x06"}};
    for (const auto& [message, reply] : exchanges) {
        for (const int fd : fds) {
            SendAll(fd, message);
        }
        for (const int fd : fds) {
            EXPECT_EQ(ReadExactly(fd, int(reply.size())), reply);
        }
    }
    for (const int fd : fds) {
        // All replies have been read by now. Closing with unread bytes would reset the connection
        // on Linux, and the EOT just sent could be lost with it.
        SendAll(fd, "\x04");
        close(fd);
    }
    EXPECT_TRUE(log.WaitFor(
        [](const QStringList& pLines) { return pLines.filter(QStringLiteral("Conexão encerrada: ")).size() == 64; }));
    EXPECT_EQ(log.Count(QStringLiteral("Finalizando recebimento de dados.")), 64);
}

TEST_F(TTcpListenerTest, BadInputNeitherCrashesNorStopsTheServer)
{
    struct TCase
    {
        const char* name;
        QByteArray bytes;
        QString expectedLine;  // a line that must show up, or empty
    };
    std::mt19937 random(6);
    QByteArray noise(256 * 1024, Qt::Uninitialized);
    for (char& b : noise) {
        b = char(random());
    }
    // The third row's frame text starts after \x02 with 1, C and |, at offsets 0 to 2, so the
    // first bad byte 0xFF is at offset 3, as its line says. The rows without a line only need the
    // closing line to appear in the log.
    const TCase cases[] = {
        {"RandomBytes", noise, {}},
        {"NulFlood", QByteArray(1024 * 1024, '\0'), {}},
        {"InvalidUtf8",
         QByteArray("\x05\x02"
                    "1C|\xFF\xFE|\r\x03XX\r\n\x04"),
         QStringLiteral("[AVISO] Dados fora do encoding configurado (invalid UTF-8 lead byte 0xff at offset 3); "
                        "lidos como ISO-8859-1.")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect();
        const QString name = NameOf(fd);
        SendAll(fd, c.bytes);
        if (!c.expectedLine.isEmpty()) {
            EXPECT_TRUE(log.WaitFor(HasLine(c.expectedLine)));
        }
        close(fd);
        EXPECT_TRUE(log.WaitFor(HasLine(QStringLiteral("Conexão encerrada: ") + name)));
    }
    const int fd = Connect();
    SendAll(fd, "\x05");
    EXPECT_EQ(ReadExactly(fd, 1), QByteArray("\x06"));
    close(fd);
}

// A frame of 10 MB is more than any record: it is dropped as it comes (the
// connection's memory stays bounded), acknowledged once, and the link goes on.
TEST_F(TTcpListenerTest, ATenMegabyteFrameIsDroppedAndTheLinkGoesOn)
{
    const int fd = Connect();
    const QString name = NameOf(fd);
    SendAll(fd, "\x05");
    EXPECT_EQ(ReadExactly(fd, 1), QByteArray("\x06"));
    const QByteArray field(10 * 1024 * 1024, 'A');
    SendAll(fd, Frame("1R|1|" + field));
    EXPECT_EQ(ReadExactly(fd, 1), QByteArray("\x06"));
    SendAll(fd, "\x04");
    ASSERT_TRUE(log.WaitFor(HasLine(QStringLiteral("Finalizando recebimento de dados."))));
    // The EOT is handled after the long frame, so once its line is in the log any further reply to
    // the frame would have been sent.
    EXPECT_TRUE(linktest::ReadAvailable(fd).isEmpty());
    EXPECT_TRUE(log.WaitFor(HasLine(
        QStringLiteral("*** [AVISO] Fim do quadro descartado: %1 caracteres ignorados.").arg(field.size() + 6))));

    SendAll(fd, "\x05");
    EXPECT_EQ(ReadExactly(fd, 1), QByteArray("\x06"));
    SendAll(fd, Frame("1H|x"));
    EXPECT_EQ(ReadExactly(fd, 1), QByteArray("\x06"));
    SendAll(fd, "\x04");
    close(fd);
    EXPECT_TRUE(log.WaitFor(HasLine(QStringLiteral("Conexão encerrada: ") + name)));
}

// Hands every line to the thread that pumps, and waits until it is taken, as
// the activity log hands lines to the window's thread.
class TLineHandOff
{
public:
    std::function<void(const QString&)> Function()
    {
        return [this](const QString& pLine) {
            std::unique_lock guard(lock);
            const quint64 ticket = ++posted;
            queue.push_back(pLine);
            changed.notify_all();
            if (!changed.wait_for(guard, linktest::kDeadline, [&] { return taken >= ticket; })) {
                ADD_FAILURE() << "nobody took the line " << pLine.toStdString();
            }
        };
    }
    // Takes every waiting line; waits up to 10 ms for one when none waits.
    void Pump()
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::milliseconds(10), [this] { return !queue.empty(); });
        while (!queue.empty()) {
            lines.append(queue.front());
            queue.pop_front();
            ++taken;
        }
        changed.notify_all();
    }
    // Waits until a line waits to be taken and returns it, or an empty text
    // when none came by pTimeout.
    QString WaitForWaitingLine(std::chrono::milliseconds pTimeout)
    {
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, pTimeout, [this] { return !queue.empty(); })) {
            return QString();
        }
        // The line is only looked at, not taken, so the thread that logged it stays blocked until
        // a later Pump.
        return queue.front();
    }
    QStringList lines;  // only the pumping thread touches it

private:
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QString> queue;
    quint64 posted = 0;
    quint64 taken = 0;
};

TEST(TTcpListenerStopTest, StopsWhileConnectionsLogWithoutDeadlock)
{
    TConfigJson config;
    std::mutex dbLock;
    TLineHandOff handOff;
    TConnectionHandler handler(handOff.Function(), config, nullptr, dbLock);
    TTcpListener server;
    handler.AttachTo(server);
    QString error;
    ASSERT_TRUE(server.Start(QStringLiteral("127.0.0.1"), 0, error));

    constexpr int kAnalyzers = 8;
    std::vector<std::thread> analyzers;
    for (int i = 0; i < kAnalyzers; ++i) {
        analyzers.emplace_back([port = server.Port()] {
            const int fd = ConnectTo(port);
            if (fd < 0) {
                return;
            }
            // The first message is the ENQ and the later ones are frames, each sent only after the
            // last was acknowledged. MSG_NOSIGNAL makes a send to a closed connection return an
            // error instead of ending the process by SIGPIPE.
            QByteArray message = "\x05";
            // Talks until the server closes the connection.
            while (send(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL) == message.size()
                   && ReadExactly(fd, 1) == "\x06") {
                message = Frame("1R|1|^^^GLU|100|mg/dL");
            }
            close(fd);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + linktest::kDeadline;
    // Counts logged lines of received frames over all analyzers: the loop wants 4 * 8 = 32 in
    // total, not four from each. Pumping is what lets the connection threads go on.
    auto frames = [&] { return handOff.lines.filter(QStringLiteral("<-- \x02")).size(); };
    while (frames() < 4 * kAnalyzers && std::chrono::steady_clock::now() < deadline) {
        handOff.Pump();
    }
    // Stops in any case: the connection threads wait for the pump.
    EXPECT_GE(frames(), 4 * kAnalyzers) << handOff.lines.join(u'\n').toStdString();
    // Stop waits for the connection threads, which may be waiting for this thread to take a line.
    // Pumping from inside the stop breaks that circle.
    server.Stop([&] { handOff.Pump(); });
    handOff.Pump();
    for (std::thread& analyzer : analyzers) {
        analyzer.join();
    }
    EXPECT_EQ(handOff.lines.filter(QStringLiteral("Conexão encerrada: ")).size(), kAnalyzers);
    EXPECT_TRUE(server.LockList().contexts().empty());
}

// The process runs out of descriptors: accept fails, and the listening thread
// logs it through a hand-off that waits for the thread that is stopping the
// server. The stop serves the hand-off while it waits for the listening thread.
TEST(TTcpListenerStopTest, StopsWhileTheListeningThreadLogs)
{
    TConfigJson config;
    std::mutex dbLock;
    TLineHandOff handOff;
    TConnectionHandler handler(handOff.Function(), config, nullptr, dbLock);
    TTcpListener server;
    handler.AttachTo(server);
    QString error;
    ASSERT_TRUE(server.Start(QStringLiteral("127.0.0.1"), 0, error));

    // The analyzer's socket is made while descriptors are still to be had. It does not block, so
    // connect returns at once whatever the server does.
    const int analyzer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(analyzer, 0);
    // The duplicate gets the lowest free number, and closing it makes that number free again. As
    // soft limit it bars that number and all above, while all below are in use: with 0 to 11
    // taken, a limit of 12 leaves nothing to open. Descriptors already open are not affected.
    const int lowestFree = fcntl(analyzer, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit exhausted = saved;
    exhausted.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(analyzer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The system completes the connection without an accept, so the listener wakes up and fails.
    // Its thread now stands in the hand-off with an untaken line, which is the state the stop has
    // to cope with.
    const QString waiting = handOff.WaitForWaitingLine(linktest::kDeadline);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(waiting, QStringLiteral("*** TCPServerListenException: accept: Too many open files"));

    server.Stop([&] { handOff.Pump(); });
    EXPECT_FALSE(server.Active());
    EXPECT_TRUE(handOff.lines.contains(QStringLiteral("*** TCPServerListenException: accept: Too many open files")))
        << handOff.lines.join(u'\n').toStdString();
    close(analyzer);
}

// A socket of another program listening on 127.0.0.1 (pAny: on every address)
// and pPort (0: any); -1 on failure.
int ListeningSocket(bool pAny, quint16 pPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    address.sin_addr.s_addr = htonl(pAny ? INADDR_ANY : INADDR_LOOPBACK);
    // If socket failed, bind fails on the -1 and the result is -1 as well. On success the caller
    // has to close the descriptor.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

quint16 PortOf(int pFd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(pFd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(TTcpListenerPortTest, APortInUseIsRefusedAndTakenOnceFree)
{
    struct TCase
    {
        const char* name;
        bool holderOnAnyAddress;
        QString bindAddress;
    };
    // One address and every address overlap, so the port is refused when either side covers them
    // all, not only when both name the same one.
    const TCase cases[] = {
        {"same address", false, QStringLiteral("127.0.0.1")},
        {"held on every address", true, QStringLiteral("127.0.0.1")},
        {"asked for every address", false, QString()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int holder = ListeningSocket(c.holderOnAnyAddress, 0);
        ASSERT_GE(holder, 0);
        const quint16 port = PortOf(holder);

        TConfigJson config;
        std::mutex dbLock;
        linktest::TLogRecorder log;
        TConnectionHandler handler(log.Function(), config, nullptr, dbLock);
        TTcpListener server;
        handler.AttachTo(server);
        QString error;
        // The failed start is told through error alone: the listener stays inactive and writes
        // nothing to the log, and the same object can be started again further down.
        EXPECT_FALSE(server.Start(c.bindAddress, port, error));
        EXPECT_EQ(error, QStringLiteral("bind/listen: Address already in use"));
        EXPECT_FALSE(server.Active());
        EXPECT_TRUE(log.Lines().isEmpty());

        // Once the other program lets the port go, the same listener takes it and serves.
        close(holder);
        ASSERT_TRUE(server.Start(c.bindAddress, port, error)) << error.toStdString();
        EXPECT_TRUE(server.Active());
        EXPECT_EQ(server.Port(), port);
        const int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        SendAll(fd, "\x05");
        EXPECT_EQ(ReadExactly(fd, 1), QByteArray("\x06"));
        close(fd);
        server.Stop();
    }
}

TEST(TTcpListenerAddressTest, ListsTheLoopbackAddress)
{
    EXPECT_TRUE(TTcpListener::LocalIPAddresses().contains(QStringLiteral("127.0.0.1")));
}

}  // namespace

using namespace Qt::StringLiterals;

namespace {

// A clock the test moves by hand, for the once-a-minute refusal lines.
class TManualClock
{
public:
    TTcpListener::TClock Function()
    {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now.load())); };
    }
    void Set(std::chrono::milliseconds pNow) { now = pNow.count(); }

private:
    // The test sets the time while a server thread may be reading it, hence the atomic. The number
    // is milliseconds since the clock's epoch.
    std::atomic<long long> now{1'000'000};
};

TAllowedHosts HostsOf(const QStringList& pEntries)
{
    TAllowedHosts hosts;
    QString invalid;
    EXPECT_TRUE(TAllowedHosts::Parse(pEntries, hosts, invalid)) << invalid.toStdString();
    return hosts;
}

// The soft descriptor limit of the test process while it lives; the old one
// is back when it goes, whatever the test did meanwhile.
class TScopedDescriptorLimit
{
public:
    explicit TScopedDescriptorLimit(rlim_t pSoft)
    {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit lowered = saved;
        // Only the soft limit is changed. The hard one stays, so an ordinary process may raise the
        // soft limit back in the destructor.
        lowered.rlim_cur = pSoft;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~TScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    TScopedDescriptorLimit(const TScopedDescriptorLimit&) = delete;
    TScopedDescriptorLimit& operator=(const TScopedDescriptorLimit&) = delete;

private:
    rlimit saved{};
};

class TTcpListenerAdmissionTest : public ::testing::Test
{
protected:
    void SetUp() override { handler.AttachTo(server); }
    void TearDown() override
    {
        server.Stop();
        for (const int fd : sockets) {
            close(fd);
        }
    }

    void Start(TTcpListener::TAdmission pAdmission)
    {
        server.SetAdmission(std::move(pAdmission));
        QString error;
        ASSERT_TRUE(server.Start(QStringLiteral("127.0.0.1"), 0, error)) << error.toStdString();
    }

    // A connection the server takes: its "Nova conexão" line arrived.
    int Accepted()
    {
        const int fd = ConnectTo(server.Port());
        EXPECT_GE(fd, 0);
        // The fixture closes the socket in TearDown. A test that closed it too could hit a
        // descriptor number given out again meanwhile, so tests end a connection with shutdown.
        sockets.push_back(fd);
        EXPECT_TRUE(log.WaitFor(HasLine(QStringLiteral("Nova conexão: ") + NameOf(fd))));
        return fd;
    }

    // A connection the server closes at once, before a byte is exchanged.
    int Refused()
    {
        // Connecting succeeds even for a refused host, since the system completes the connection
        // before the server decides. The refusal shows as an end of stream with nothing before it.
        const int fd = ConnectTo(server.Port());
        EXPECT_GE(fd, 0);
        sockets.push_back(fd);
        EXPECT_EQ(linktest::ReadUntilClosed(fd), QByteArray());
        return fd;
    }

    // The results the open connections deliver are saved before their last
    // frame is answered: in a folder of the test's own.
    linktest::TResultsConfig results;
    TConfigJson& config = results.config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler{log.Function(), config, nullptr, dbLock};
    TTcpListener server;
    std::vector<int> sockets;
};

const QString kLimitTwo = QStringLiteral("[AVISO] Conexão recusada de 127.0.0.1: limite de 2 conexões atingido");
const QString kNotAllowed = QStringLiteral("[AVISO] Conexão recusada de 127.0.0.1: endereço não permitido");

}  // namespace

TEST_F(TTcpListenerAdmissionTest, ConnectionsBeyondTheLimitAreRefusedWhileOpenOnesAreServed)
{
    TTcpListener::TAdmission admission;
    admission.maxConnections = 2;
    Start(admission);
    const int first = Accepted();
    const int second = Accepted();
    const int third = Refused();
    ASSERT_TRUE(log.WaitFor(HasLine(kLimitTwo)));
    EXPECT_FALSE(log.Lines().contains(QStringLiteral("Nova conexão: ") + NameOf(third)));
    {
        auto list = server.LockList();
        EXPECT_EQ(list.contexts().size(), 2u);
    }

    // The open connections still deliver a result message.
    SendAll(first, "\x05");
    EXPECT_EQ(ReadExactly(first, 1), QByteArray("\x06"));
    SendAll(first, Frame("1H|\\^&") + Frame("2P|1") + Frame("3L|1|N"));
    EXPECT_EQ(ReadExactly(first, 3), QByteArray("\x06\x06\x06"));
    SendAll(first, "\x04");
    SendAll(second, "\x05");
    EXPECT_EQ(ReadExactly(second, 1), QByteArray("\x06"));

    // One closed: the next one fits again.
    const QString secondName = NameOf(second);
    shutdown(second, SHUT_RDWR);
    ASSERT_TRUE(log.WaitFor(HasLine(QStringLiteral("Conexão encerrada: ") + secondName)));
    // The closed connection leaves the list just after its line is logged:
    // until then it still counts against the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.LockList().contexts().size() != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(server.LockList().contexts().size(), 1u);
    Accepted();
    EXPECT_EQ(log.Count(kLimitTwo), 1);
}

TEST_F(TTcpListenerAdmissionTest, TheLastDescriptorsAreKeptFree)
{
    Start({});
    const long free = TDescriptorLimit::FreeCount();
    ASSERT_GT(free, TTcpListener::kReservedDescriptors + 4);
    // Four descriptors above the reserve: two connections, each a socket of
    // the analyzer and one of the server in this one process.
    const TScopedDescriptorLimit limit(rlim_t(TDescriptorLimit::SoftLimit() - free + 64 + 4));
    ASSERT_EQ(TDescriptorLimit::FreeCount(), 68);
    Accepted();
    Accepted();
    Refused();
    // No limit was named in Start({}), so the 2 in this line comes from the descriptors left.
    EXPECT_TRUE(log.WaitFor(HasLine(kLimitTwo)));
}

TEST_F(TTcpListenerAdmissionTest, AFailingAcceptIsLoggedOnceAndRetriedAfterAPause)
{
    Start({});
    // A new socket gets the lowest free number, so all numbers below analyzer are in use. A soft
    // limit of analyzer + 1 then leaves none to open: with analyzer 12, the limit is 13 and 0 to
    // 12 are taken.
    const int analyzer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(analyzer, 0);
    sockets.push_back(analyzer);
    const QString failure = QStringLiteral("*** TCPServerListenException: accept: Too many open files");
    {
        // No descriptor left for the accepted socket.
        const TScopedDescriptorLimit limit(rlim_t(analyzer + 1));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(analyzer, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + linktest::kDeadline;
        while (server.AcceptFailures() < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(server.AcceptFailures(), 4) << log.Lines().join(u'\n').toStdString();
        // Three pauses at least between the first failure and the fourth.
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(3 * TTcpListener::kAcceptRetryMs));
        EXPECT_EQ(log.Count(failure), 1) << log.Lines().join(u'\n').toStdString();
    }
    // With descriptors again, the waiting connection is taken.
    EXPECT_TRUE(log.WaitFor(HasLine(QStringLiteral("Nova conexão: ") + NameOf(analyzer))));
    EXPECT_EQ(log.Count(failure), 1);
}

TEST_F(TTcpListenerAdmissionTest, AllowedHostsDecideWhoConnects)
{
    const struct
    {
        const char* name;
        QStringList entries;
        bool accepted;
    } rows[] = {
        {"empty list", {}, true},
        {"the address", {u"127.0.0.1"_s}, true},
        {"its /24", {u"127.0.0.0/24"_s}, true},
        {"the next /24", {u"127.0.1.0/24"_s}, false},
        {"another address", {u"127.0.0.2"_s}, false},
        {"the address IPv4-mapped", {u"::ffff:127.0.0.1"_s}, true},
        {"IPv6 loopback only", {u"::1"_s}, false},
        {"a second entry", {u"10.0.0.0/8"_s, u"127.0.0.1/32"_s}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = log.Count(kNotAllowed);
        TTcpListener::TAdmission admission;
        admission.allowedHosts = HostsOf(row.entries);
        Start(admission);
        if (row.accepted) {
            Accepted();
        } else {
            Refused();
            EXPECT_TRUE(
                log.WaitFor([&](const QStringList& pLines) { return pLines.count(kNotAllowed) == before + 1; }));
        }
        // Stopped, the listening thread has written all it will.
        server.Stop();
        EXPECT_EQ(log.Count(kNotAllowed), before + (row.accepted ? 0 : 1));
    }
}

TEST_F(TTcpListenerAdmissionTest, ARefusalIsLoggedOnceAMinutePerAddress)
{
    const struct
    {
        const char* name;
        int maxConnections;
        QStringList entries;
        QString line;
    } rows[] = {
        {"beyond the limit", 2, {}, kLimitTwo},
        {"not allowed", 0, {u"10.0.0.0/8"_s}, kNotAllowed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.Stop();
        log.Take();
        TManualClock clock;
        TTcpListener::TAdmission admission;
        admission.maxConnections = row.maxConnections;
        admission.allowedHosts = HostsOf(row.entries);
        admission.clock = clock.Function();
        Start(admission);
        // The first row has to fill its two places before a connection is turned away. The second
        // row's 0 needs none, since the address alone decides.
        if (row.maxConnections > 0) {
            Accepted();
            Accepted();
        }
        // The first refusal is at 5'000'000 ms. The second comes 59'999 ms later and is still
        // within the minute, the third exactly 60'000 ms later and is reported. The clock is set
        // before each connection so that the refusal sees the new time.
        clock.Set(std::chrono::milliseconds(5'000'000));
        Refused();
        ASSERT_TRUE(log.WaitFor(HasLine(row.line)));
        clock.Set(std::chrono::milliseconds(5'059'999));
        Refused();
        clock.Set(std::chrono::milliseconds(5'060'000));
        Refused();
        // The listening thread takes one connection after the other: the
        // second line is the third refusal's, so the second wrote none.
        ASSERT_TRUE(log.WaitFor([&](const QStringList& pLines) { return pLines.count(row.line) == 2; }));
        EXPECT_EQ(log.Count(row.line), 2);
    }
}
