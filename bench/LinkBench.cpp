// Link costs against baselines measured in the same run: the turnaround of a
// frame (analyzer's ACK in, next frame out) against a bare poll() echo round
// trip, and the receive pass over a large chunk of frames against reading and
// decoding the same bytes alone.

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BenchLoopback.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TConnectionHandler.h"
#include "link/TTcpContext.h"
#include "util/TTextCodec.h"

namespace {

using benchloopback::MakeLoopbackPair;
using benchloopback::TLoopbackPair;

// Reads until the frame's closing LF; a frame arrives in one write.
void ReadFrame(int pFd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(pFd, buffer, sizeof buffer, 0);
        if (n <= 0 || buffer[n - 1] == '\n') {
            return;
        }
    }
}

void BM_PollEchoRoundTrip(benchmark::State& state)
{
    const TLoopbackPair pair = MakeLoopbackPair();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buffer[64];
        while (!stop.load()) {
            pollfd entry{pair.server, POLLIN, 0};
            if (poll(&entry, 1, 250) <= 0) {
                continue;
            }
            const ssize_t n = recv(pair.server, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            send(pair.server, buffer, size_t(n), MSG_NOSIGNAL);
        }
    });
    char byte = '\x06';
    for (auto _ : state) {
        send(pair.analyzer, &byte, 1, MSG_NOSIGNAL);
        recv(pair.analyzer, &byte, 1, 0);
    }
    stop.store(true);
    shutdown(pair.analyzer, SHUT_RDWR);
    echo.join();
    close(pair.analyzer);
    close(pair.server);
}
BENCHMARK(BM_PollEchoRoundTrip)->Iterations(20000)->UseRealTime();

void BM_FrameTurnaround(benchmark::State& state)
{
    const TLoopbackPair pair = MakeLoopbackPair();
    TConfigJson config;
    std::mutex dbLock;
    TConnectionHandler handler([](const QString&) {}, config, nullptr, dbLock);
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
        group.append(QStringLiteral("%1O|1|SAMPLE%2||^^^GLU\\^^^CREA\\^^^UREA|R").arg(i % 8).arg(i));
    }
    client.outputBuffer = {group};

    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop.load() && context.Connected()) {
            handler.TCPServerExecute(context);
        }
    });
    for (auto _ : state) {
        send(pair.analyzer, "\x06", 1, MSG_NOSIGNAL);
        ReadFrame(pair.analyzer);
    }
    stop.store(true);
    context.Disconnect();
    server.join();
    close(pair.analyzer);
}
BENCHMARK(BM_FrameTurnaround)->Iterations(20000)->UseRealTime();

// A context whose pauses cost nothing, so the pass itself is measured.
class TNoPauseContext final : public TTcpContext
{
public:
    using TTcpContext::TTcpContext;
    void Pause(int) override {}
};

QByteArray LargeChunk()
{
    QByteArray chunk;
    for (int i = 0; chunk.size() < 128 * 1024; ++i) {
        const QByteArray text = QByteArray::number(i % 8) + "R|" + QByteArray::number(i)
                                + "|^^^GLU^Glicose|98|mg/dL|70 a 99|N||F||Operador|20240101120000";
        unsigned sum = 16;
        for (const char c : text) {
            sum += static_cast<unsigned char>(c);
        }
        chunk += "\x02" + text + "\r\x03" + QByteArray::number(sum % 256, 16).toUpper().rightJustified(2, '0') + "\r\n";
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

void BM_ReadAndDecodeChunk(benchmark::State& state)
{
    const QByteArray chunk = LargeChunk();
    int server = -1;
    const int analyzer = MakeSocketPair(server);
    TNoPauseContext context(server, QStringLiteral("10.0.0.1"), 1);
    for (auto _ : state) {
        SendChunk(analyzer, chunk);
        QString text;
        QString error;
        while (context.BytesBuffered() < chunk.size()) {
        }
        TTextCodec::DecodeUtf8(context.ReadBytes(context.BytesBuffered()), text, error);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * chunk.size());
    close(analyzer);
}
BENCHMARK(BM_ReadAndDecodeChunk)->UseRealTime();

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
        handler.TCPServerExecute(context);
        state.PauseTiming();
        for (qsizetype got = 0; got < frames;) {
            const ssize_t n = recv(analyzer, acks.data() + got, size_t(frames - got), 0);
            if (n <= 0) {
                break;
            }
            got += n;
        }
        context.Data()->inputBuffer.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * chunk.size());
    close(analyzer);
}
BENCHMARK(BM_ReceivePassCuttingLines)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
