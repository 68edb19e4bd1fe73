// Link costs, each against its floor measured in the same run (random
// interleaving, repetitions; the ratios are printed after the table):
// - the turnaround of a frame (the analyzer's ACK in, the next frame out),
//   against a bare poll() echo of one byte: the least any receive loop does to
//   answer a byte. Both sides of each run on one core (pinned), as on a busy
//   machine, and the time is the process's CPU time, both threads together.
// - the same turnaround with every log line going through the activity log to
//   a real log file (a TLog on tmpfs, written on a window thread of its own),
//   against the echo plus the floor of the log writer: the system calls any
//   safe newest-first writer makes for the same line (open, lock, fstat, the
//   rename at the size limit, read, rewrite), on a file of the same size.
//   That sum leaves out the hand-off itself: the connection's thread waits
//   while another thread writes the line, so each line costs two more thread
//   switches on one core, and the log's 300 KB pass through the cache between
//   the echo's turns. The logged echo does exactly that and nothing else: the
//   echo's thread hands the line to a writer thread (an eventfd it polls, a
//   condition variable back), which makes the raw write; it is the floor the
//   logged turnaround is judged by.
// - the receive pass over a large chunk of frames, against reading it, decoding
//   it, cutting it at CR, stripping the framing, summing each frame's checksum
//   and writing the ACKs: what any receiver of these frames must do.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BenchLogFloor.h"
#include "BenchLoopback.h"
#include "BenchSupport.h"
#include "LinkTestFrames.h"
#include "config/TConfigJson.h"
#include "control/TActivityLog.h"
#include "control/TControlView.h"
#include "link/TClient.h"
#include "link/TConnectionHandler.h"
#include "link/TLinkTypes.h"
#include "link/TTcpContext.h"
#include "log/TLog.h"
#include "util/TTextCodec.h"

namespace {

using benchloopback::MakeLoopbackPair;
using benchloopback::TLoopbackPair;
using benchloopback::TNoPauseContext;
using benchsupport::TPinnedToOneCore;

constexpr int kTurnarounds = 20000;
constexpr int kLogLimit = 300000;

void Check(bool pOk, std::source_location pWhere = std::source_location::current())
{
    if (!pOk) {
        std::fprintf(stderr, "bench_link: check failed at line %u\n", unsigned(pWhere.line()));
        std::abort();
    }
}

// Reads until the frame's closing LF (a frame arrives in one write) and
// appends what came to pReceived, whose room is reserved ahead.
void ReadFrame(int pFd, QByteArray& pReceived)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(pFd, buffer, sizeof buffer, 0);
        Check(n > 0);
        pReceived.append(buffer, n);
        if (buffer[n - 1] == '\n') {
            return;
        }
    }
}

// The echo's side: waits for bytes with poll() and sends them back, after
// pBeforeReply when it is set.
class TEcho final
{
public:
    explicit TEcho(int pFd, std::function<void()> pBeforeReply = {})
        : fd(pFd)
        , beforeReply(std::move(pBeforeReply))
        , thread([this] { Run(); })
    {}
    ~TEcho()
    {
        stop.store(true);
        thread.join();
    }
    TEcho(const TEcho&) = delete;
    TEcho& operator=(const TEcho&) = delete;

private:
    void Run()
    {
        char buffer[64];
        while (!stop.load()) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 250) <= 0) {
                continue;
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            if (beforeReply) {
                beforeReply();
            }
            send(fd, buffer, size_t(n), MSG_NOSIGNAL);
        }
    }

    int fd;
    std::function<void()> beforeReply;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The analyzer's side of an echo, pinned with it to one core: a byte out and
// the byte back, per iteration. TEchoSide answers on the server's end.
template <typename TEchoSide, typename... TArgs>
void EchoRoundTrips(benchmark::State& state, const TArgs&... pArgs)
{
    const TPinnedToOneCore pinned;
    const TLoopbackPair pair = MakeLoopbackPair();
    {
        const TEchoSide echo(pair.server, pArgs...);
        char byte = '\x06';
        for (auto _ : state) {
            send(pair.analyzer, &byte, 1, MSG_NOSIGNAL);
            recv(pair.analyzer, &byte, 1, 0);
        }
        shutdown(pair.analyzer, SHUT_RDWR);
    }
    close(pair.analyzer);
    close(pair.server);
}

void BM_PollEchoRoundTrip(benchmark::State& state)
{
    EchoRoundTrips<TEcho>(state);
}

// The frame text of turnaround pIteration, as the client is given it.
QString FrameRecord(qint64 pIteration)
{
    return QStringLiteral("%1O|1|SAMPLE%2||^^^GLU\\^^^CREA\\^^^UREA|R").arg(pIteration % 8).arg(pIteration);
}

// The log writer's floor for the lines of one turnaround: the frame sent is the
// only line the activity log writes (the ACK received is not logged), with its
// control characters shown as tags, on a log that starts empty and grows as
// the turnaround's log does.
void BM_LogWriteFloor(benchmark::State& state)
{
    QTemporaryDir dir(benchlogfloor::ScratchFolder());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("quillon.txt")));
    const QByteArray backup = QFile::encodeName(TLog::BackupFileName(dir.filePath(QStringLiteral("quillon.txt"))));
    QByteArray buffer;
    qint64 i = 0;
    for (auto _ : state) {
        const QString frame = STX + FrameRecord(i++) + CR + ETX + QStringLiteral("00") + CR + LF;
        const QByteArray line =
            TTextCodec::EncodeAnsi(TLog::TimeStamp() + u'\t' + TActivityLog::RenderLine(QStringLiteral("--> ") + frame))
            + "\r\n";
        benchlogfloor::RawLogWrite(path, backup, line, kLogLimit, buffer);
    }
}

// The echo whose thread hands the line of each byte to a writer thread and
// waits until the writer has put it in the log file with the raw write.
class TLoggedEcho final
{
public:
    TLoggedEcho(int pFd, const QString& pLogFile)
        : path(QFile::encodeName(pLogFile))
        , backup(QFile::encodeName(TLog::BackupFileName(pLogFile)))
        , wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , writer([this] { RunWriter(); })
    {
        echo.emplace(pFd, [this] { HandOver(); });
    }
    ~TLoggedEcho()
    {
        echo.reset();
        stop.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const auto bytes = write(wakeFd, &one, sizeof one);
        writer.join();
        close(wakeFd);
    }
    TLoggedEcho(const TLoggedEcho&) = delete;
    TLoggedEcho& operator=(const TLoggedEcho&) = delete;

private:
    // On the echo's thread: the line of this byte to the writer, then wait.
    void HandOver()
    {
        const QString frame = STX + FrameRecord(next++) + CR + ETX + QStringLiteral("00") + CR + LF;
        std::unique_lock guard(lock);
        line = TActivityLog::RenderLine(QStringLiteral("--> ") + frame);
        written = false;
        const uint64_t one = 1;
        [[maybe_unused]] const auto bytes = write(wakeFd, &one, sizeof one);
        changed.wait(guard, [this] { return written; });
    }

    void RunWriter()
    {
        QByteArray buffer;
        while (!stop.load()) {
            pollfd entry{wakeFd, POLLIN, 0};
            if (poll(&entry, 1, 250) <= 0) {
                continue;
            }
            uint64_t count = 0;
            [[maybe_unused]] const auto bytes = read(wakeFd, &count, sizeof count);
            std::lock_guard guard(lock);
            if (written) {
                continue;
            }
            const QByteArray stamped = TTextCodec::EncodeAnsi(TLog::TimeStamp() + u'\t' + line) + "\r\n";
            benchlogfloor::RawLogWrite(path, backup, stamped, kLogLimit, buffer);
            written = true;
            changed.notify_all();
        }
    }

    QByteArray path;
    QByteArray backup;
    int wakeFd;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable changed;
    QString line;         // guarded by lock
    bool written = true;  // guarded by lock
    qint64 next = 0;      // the echo's thread only
    std::thread writer;
    std::optional<TEcho> echo;
};

void BM_LoggedEchoFloor(benchmark::State& state)
{
    QTemporaryDir dir(benchlogfloor::ScratchFolder());
    EchoRoundTrips<TLoggedEcho>(state, dir.filePath(QStringLiteral("quillon.txt")));
}

// A window that keeps its log lines in memory.
class TBenchView final : public TControlView
{
public:
    int LogLineCount() const override { return int(lines.size()); }
    void DeleteFirstLogLines(int pCount) override { lines.remove(0, pCount); }
    void AppendLogLine(const QString& pLine) override { lines.append(pLine); }
    QString ActiveCaption() const override { return {}; }
    QString TcpPortText() const override { return {}; }
    void ShowServerState(const TServerState&) override {}
    void SetConnectivityCaption(const QString&) override {}
    TDatabaseFields DatabaseFields() const override { return {}; }
    void SetBusyCursor(bool) override {}
    void SetDatabaseCaption(const QString&) override {}
    void ShowDatabaseStatus(const QString&, const QString&) override {}
    void SetConnectionTestEnabled(bool) override {}
    void ShowAnalyzers(const TDataSet&) override {}
    void SelectAnalyzer(int) override {}
    bool IsWindowVisible() const override { return false; }
    void ShowMessage(TIcon, const QString&, const QString&) override {}

private:
    QStringList lines;
};

// The window's thread of the program: an event loop that owns the activity log
// and writes the lines the connection threads hand over to a real log file.
class TWindowThread final
{
public:
    explicit TWindowThread(const QString& pLogFile)
        : logFile(pLogFile)
        , thread([this] { Run(); })
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [this] { return loop != nullptr; });
    }
    ~TWindowThread()
    {
        QMetaObject::invokeMethod(
            loop, [this] { loop->quit(); }, Qt::QueuedConnection);
        thread.join();
    }
    TWindowThread(const TWindowThread&) = delete;
    TWindowThread& operator=(const TWindowThread&) = delete;

    TConnectionHandler::TLogFunction LogFunction() const { return activityLog->LogFunction(); }

private:
    void Run()
    {
        QEventLoop eventLoop;
        TLog log(logFile, kLogLimit);
        TBenchView view;
        TActivityLog activity(log, view);
        {
            std::lock_guard guard(lock);
            activityLog = &activity;
            loop = &eventLoop;
        }
        changed.notify_all();
        eventLoop.exec();
    }

    QString logFile;
    std::mutex lock;
    std::condition_variable changed;
    QEventLoop* loop = nullptr;           // guarded by lock until set
    TActivityLog* activityLog = nullptr;  // guarded by lock until set
    std::thread thread;
};

// Every frame of a run of turnarounds: the records in their order, each frame
// whole (STX, the record, which begins with its frame number, CR, ETX, its
// checksum, CR LF).
void CheckFrames(const QByteArray& pReceived, qint64 pFrames)
{
    qsizetype at = 0;
    for (qint64 i = 0; i < pFrames; ++i) {
        const QByteArray body = FrameRecord(i).toLatin1() + "\r\x03";
        const QByteArray frame = "\x02" + body + linktest::Checksum(body) + "\r\n";
        Check(QByteArrayView(pReceived).sliced(at).startsWith(frame));
        at += frame.size();
    }
    Check(at == pReceived.size());
}

// The analyzer sends ACK and reads the next frame, kTurnarounds times; the
// connection's thread runs the receive loop with pLog as its log.
void FrameTurnarounds(benchmark::State& state, const TConnectionHandler::TLogFunction& pLog)
{
    const TLoopbackPair pair = MakeLoopbackPair();
    TConfigJson config;
    std::mutex dbLock;
    TConnectionHandler handler(pLog, config, nullptr, dbLock);
    TTcpContext context(pair.server, QStringLiteral("127.0.0.1"), pair.serverPeerPort);
    // The analyzer's ENQ makes the client; then it holds an answer to send.
    send(pair.analyzer, "\x05", 1, MSG_NOSIGNAL);
    handler.TCPServerExecute(context);
    char ack = 0;
    recv(pair.analyzer, &ack, 1, 0);
    TClient& client = *context.Data();
    client.role = MasterRole;
    client.messageDelimiterMode = mdmSTXETX;
    TClient::TMessageGroup group;
    for (qint64 i = 0; i < state.max_iterations + 1; ++i) {
        group.append(FrameRecord(i));
    }
    client.outputBuffer = {group};

    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop.load() && context.Connected()) {
            handler.TCPServerExecute(context);
        }
    });
    QByteArray received;
    received.reserve(qsizetype(state.max_iterations) * 64 + 4096);
    for (auto _ : state) {
        send(pair.analyzer, "\x06", 1, MSG_NOSIGNAL);
        ReadFrame(pair.analyzer, received);
    }
    stop.store(true);
    context.Disconnect();
    server.join();
    close(pair.analyzer);
    CheckFrames(received, state.iterations());
}

void BM_FrameTurnaround(benchmark::State& state)
{
    const TPinnedToOneCore pinned;
    FrameTurnarounds(state, [](const QString&) {});
}

void BM_FrameTurnaroundLogged(benchmark::State& state)
{
    const TPinnedToOneCore pinned;
    QTemporaryDir dir(benchlogfloor::ScratchFolder());
    const TWindowThread window(dir.filePath(QStringLiteral("quillon.txt")));
    FrameTurnarounds(state, window.LogFunction());
}

// Frames numbered 1, 2, ... 7, 0, 1, ..., a multiple of eight of them, so that
// each chunk goes on where the one before it ended.
QByteArray LargeChunk()
{
    QByteArray chunk;
    for (int i = 0; chunk.size() < 128 * 1024 || i % 8 != 0; ++i) {
        const QByteArray text = QByteArray::number((i + 1) % 8) + "R|" + QByteArray::number(i)
                                + "|^^^GLU^Glicose|98|mg/dL|70 a 99|N||F||Operador|20240101120000";
        chunk += linktest::Frame(text);
    }
    return chunk;
}

void SendChunk(int pFd, const QByteArray& pChunk)
{
    qsizetype done = 0;
    while (done < pChunk.size()) {
        done += send(pFd, pChunk.constData() + done, size_t(pChunk.size() - done), MSG_NOSIGNAL);
    }
}

int MakeSocketPair(int& pOther)
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    const int size = 4 * 1024 * 1024;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    pOther = fds[1];
    return fds[0];
}

// One ACK for every frame of the chunk, nothing else.
void ReadAcks(int pFd, QByteArray& pAcks)
{
    for (qsizetype got = 0; got < pAcks.size();) {
        const ssize_t n = recv(pFd, pAcks.data() + got, size_t(pAcks.size() - got), 0);
        Check(n > 0);
        got += n;
    }
    Check(pAcks == QByteArray(pAcks.size(), '\x06'));
    char more = 0;
    Check(recv(pFd, &more, 1, MSG_DONTWAIT) < 0);
}

// The floor of the receive pass: one read of the buffered bytes, Qt's UTF-8
// decoder, then for each frame the sum of its bytes checked against its two
// checksum digits and its text cut at CR into lines; one ACK per frame, in one
// write.
void BM_ReceivePassFloor(benchmark::State& state)
{
    const QByteArray chunk = LargeChunk();
    int server = -1;
    const int analyzer = MakeSocketPair(server);
    TNoPauseContext context(server, QStringLiteral("10.0.0.1"), 1);
    const qsizetype frames = chunk.count('\x02');
    QByteArray acks(frames, Qt::Uninitialized);
    QStringList lines;
    for (auto _ : state) {
        SendChunk(analyzer, chunk);
        while (context.BytesBuffered() < chunk.size()) {
        }
        const QString text = QString::fromUtf8(context.ReadBytes(context.BytesBuffered()));
        const char16_t* units = QStringView(text).utf16();
        int badSums = 0;
        int framesSeen = 0;
        for (qsizetype stx = text.indexOf(STX); stx >= 0 && stx + 1 < text.size(); stx = text.indexOf(STX, stx + 1)) {
            const qsizetype etx = text.indexOf(ETX, stx + 1);
            if (etx < 0 || etx + 2 >= text.size()) {
                break;
            }
            unsigned sum = 0;
            for (qsizetype i = stx + 1; i <= etx; ++i) {
                sum += units[i];
            }
            static constexpr char16_t digits[] = u"0123456789ABCDEF";
            badSums += units[etx + 1] != digits[(sum >> 4) & 0xF] || units[etx + 2] != digits[sum & 0xF];
            ++framesSeen;
            const QStringView body = QStringView(text).sliced(stx + 1, etx - stx - 1);
            for (qsizetype start = 0; start < body.size();) {
                qsizetype cr = body.indexOf(CR, start);
                if (cr < 0) {
                    cr = body.size();
                }
                if (cr > start) {
                    lines.append(body.sliced(start, cr - start).toString());
                }
                start = cr + 1;
            }
        }
        context.Write(QByteArray(framesSeen, '\x06'));
        state.PauseTiming();
        Check(badSums == 0 && framesSeen == frames && lines.size() == frames);
        lines.clear();
        ReadAcks(analyzer, acks);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * chunk.size());
    close(analyzer);
}
BENCHMARK(BM_ReceivePassFloor)->UseRealTime();

void BM_ReceivePassCuttingLines(benchmark::State& state)
{
    const QByteArray chunk = LargeChunk();
    int server = -1;
    const int analyzer = MakeSocketPair(server);
    TNoPauseContext context(server, QStringLiteral("10.0.0.1"), 1);
    TConfigJson config;
    std::mutex dbLock;
    TConnectionHandler handler([](const QString&) {}, config, nullptr, dbLock);
    send(analyzer, "\x05", 1, MSG_NOSIGNAL);
    handler.TCPServerExecute(context);
    char ack = 0;
    recv(analyzer, &ack, 1, 0);
    // One ACK comes back for every frame of the chunk.
    const qsizetype frames = chunk.count('\x02');
    QByteArray acks(frames, Qt::Uninitialized);
    for (auto _ : state) {
        SendChunk(analyzer, chunk);
        while (context.BytesBuffered() < chunk.size()) {
        }
        // A pass reads at most TConnectionHandler::kMaxChunkBytes.
        while (context.BytesBuffered() > 0) {
            handler.TCPServerExecute(context);
        }
        state.PauseTiming();
        ReadAcks(analyzer, acks);
        context.Data()->inputBuffer.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * chunk.size());
    close(analyzer);
}
BENCHMARK(BM_ReceivePassCuttingLines)->UseRealTime();

BENCHMARK(BM_PollEchoRoundTrip)->Iterations(kTurnarounds)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FrameTurnaround)->Iterations(kTurnarounds)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_LogWriteFloor)->Iterations(kTurnarounds)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FrameTurnaroundLogged)->Iterations(kTurnarounds)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_LoggedEchoFloor)->Iterations(kTurnarounds)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv)
{
    // The activity log's window thread needs the application object.
    QCoreApplication app(argc, argv);
    using benchsupport::TRatio;
    return benchsupport::RunWithRatios(
        argc,
        argv,
        {
            {"frame turnaround / echo", "BM_FrameTurnaround", {"BM_PollEchoRoundTrip"}, TRatio::TKind::Time},
            {"frame turnaround with the activity log / (echo + log floor)",
             "BM_FrameTurnaroundLogged",
             {"BM_PollEchoRoundTrip", "BM_LogWriteFloor"},
             TRatio::TKind::Time},
            {"frame turnaround with the activity log / logged echo",
             "BM_FrameTurnaroundLogged",
             {"BM_LoggedEchoFloor"},
             TRatio::TKind::Time},
            {"receive pass, throughput / floor",
             "BM_ReceivePassCuttingLines",
             {"BM_ReceivePassFloor"},
             TRatio::TKind::Throughput},
        });
}
