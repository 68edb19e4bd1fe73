// Resident memory of an idle analyzer connection: the real listener and
// connection handler on 127.0.0.1, analyzers that connect and send nothing.
// Each connection has its thread (stack included), its context and, after the
// first pass of the receive loop, its TClient. The process's VmRSS is read
// before and after a batch of connections, once every connection has made a
// few passes; the difference per connection is reported for a first batch
// (which also pays the allocator's per-thread arenas) and for a second one.
// Freed stacks and heap stay with the process, so one run measures once: run
// the program several times for several figures.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "BenchLoopback.h"
#include "config/TConfigJson.h"
#include "link/TConnectionHandler.h"
#include "link/TTcpListener.h"

namespace {

constexpr int kConnections = 200;
// Every connection waits up to 250 ms a pass: after this long each has made
// its first pass (its TClient exists) and sits in its wait.
constexpr std::chrono::milliseconds kSettle{1000};

void Check(bool pOk)
{
    if (!pOk) {
        std::abort();
    }
}

// A field of /proc/self/status, in its unit (kB for the memory sizes).
long Status(const QByteArray& pField)
{
    QFile file(QStringLiteral("/proc/self/status"));
    Check(file.open(QIODevice::ReadOnly));
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(pField + ':')) {
            return line.mid(pField.size() + 1).trimmed().split(' ').first().toLong();
        }
    }
    std::abort();
}

class TIdleServer final
{
public:
    TIdleServer()
        : handler(
            [this](const QString& pLine) {
                if (pLine.startsWith(QStringLiteral("Nova conexão: "))) {
                    ++connected;
                }
            },
            config,
            nullptr,
            dbLock)
    {
        handler.AttachTo(server);
        QString error;
        Check(server.Start(QStringLiteral("127.0.0.1"), 0, error));
    }
    ~TIdleServer()
    {
        for (const int fd : sockets) {
            close(fd);
        }
        server.Stop();
    }

    // Opens pCount connections and waits until they are all served and idle.
    void Open(int pCount)
    {
        const int target = connected.load() + pCount;
        for (int i = 0; i < pCount; ++i) {
            const int fd = benchloopback::ConnectTo(server.Port());
            Check(fd >= 0);
            sockets.push_back(fd);
        }
        while (connected.load() < target) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(kSettle);
    }

    // Closes the connections opened so far and waits until their threads ended.
    void CloseAll()
    {
        for (const int fd : sockets) {
            close(fd);
        }
        sockets.clear();
        while (Status("Threads") > threadsIdle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const long threadsIdle = Status("Threads") + 1;  // and the listening thread

private:
    TConfigJson config;
    std::mutex dbLock;
    std::atomic<int> connected{0};
    TConnectionHandler handler;
    TTcpListener server;
    std::vector<int> sockets;
};

void BM_IdleConnections(benchmark::State& state)
{
    for (auto _ : state) {
        TIdleServer server;
        // One connection opened and closed first: the code it runs and the
        // objects made once are not any connection's cost.
        server.Open(1);
        server.CloseAll();
        const long before = Status("VmRSS");
        server.Open(kConnections);
        const long first = Status("VmRSS");
        Check(Status("Threads") >= server.threadsIdle + kConnections);
        server.Open(kConnections);
        const long second = Status("VmRSS");
        state.counters["first_KiB_per_connection"] = double(first - before) / kConnections;
        state.counters["next_KiB_per_connection"] = double(second - first) / kConnections;
        state.counters["KiB_per_connection"] = double(second - before) / (2 * kConnections);
        state.counters["VmRSS_before_KiB"] = double(before);
        state.counters["VmRSS_after_KiB"] = double(second);
    }
}

}  // namespace

BENCHMARK(BM_IdleConnections)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
