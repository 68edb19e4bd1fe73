// Resident memory of an idle analyzer connection in the real headless
// program: quillon --headless (beside this benchmark in the build) in a
// demonstration folder on tmpfs, analyzers on 127.0.0.1 that connect and send
// nothing. The process's VmRSS (/proc/<pid>/status) is read once the program
// serves its first connection and is idle again (that connection closed: the
// code it runs and what is made once are no connection's cost), then after
// N more connections, once its thread count shows every one of them has its
// thread and each has made a few passes of its receive loop (a pass waits up
// to 250 ms). The figure is the difference over N, for N = 64 (the first
// connections, which also pay the allocator's per-thread arenas) and
// N = 400, each in a new program, every round; min / median / max over the
// rounds. There is no floor: the figure stands against its budget of 16 KiB.
//
//   bench_idle [--rounds 3] [--bin <folder>]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QProcess>

#include <signal.h>
#include <sys/resource.h>

#include "BenchProgram.h"

namespace {

using benchprogram::Check;
using benchprogram::ConnectTo;
using benchprogram::ProcessStatus;
using benchprogram::TProgramFolder;

constexpr std::chrono::milliseconds kSettle{1000};

// Waits until the program runs pThreads threads, 60 s at most.
void WaitForThreads(qint64 pPid, long pThreads, bool pAtLeast)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const long threads = ProcessStatus(pPid, "Threads");
        if (pAtLeast ? threads >= pThreads : threads <= pThreads) {
            return;
        }
        Check(std::chrono::steady_clock::now() < deadline, "the program's threads did not come within 60 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// KiB of resident memory per idle connection for pConnections connections.
double MeasureOnce(const TProgramFolder& pFolder, int pConnections)
{
    QProcess program;
    program.setWorkingDirectory(pFolder.Path());
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    program.start(pFolder.Path() + QStringLiteral("/quillon"), {QStringLiteral("--headless")});
    Check(program.waitForStarted(30000), "quillon did not start");
    const qint64 pid = program.processId();

    // The first connection, served and closed.
    int first = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((first = ConnectTo(pFolder.Port())) < 0) {
        Check(std::chrono::steady_clock::now() < deadline, "the server did not listen within 60 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long idleThreads = ProcessStatus(pid, "Threads");
    WaitForThreads(pid, idleThreads + 1, true);
    std::this_thread::sleep_for(kSettle);
    close(first);
    WaitForThreads(pid, idleThreads, false);
    std::this_thread::sleep_for(kSettle);
    const long before = ProcessStatus(pid, "VmRSS");

    std::vector<int> sockets;
    for (int i = 0; i < pConnections; ++i) {
        const int fd = ConnectTo(pFolder.Port());
        Check(fd >= 0, "a connection was refused");
        sockets.push_back(fd);
    }
    WaitForThreads(pid, idleThreads + pConnections, true);
    std::this_thread::sleep_for(kSettle);
    const long after = ProcessStatus(pid, "VmRSS");
    // Every connection still open: none was refused after its accept.
    for (const int fd : sockets) {
        char byte = 0;
        Check(recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN, "a connection was closed by the server");
    }
    for (const int fd : sockets) {
        close(fd);
    }
    ::kill(pid_t(pid), SIGTERM);
    Check(program.waitForFinished(60000), "quillon did not end on SIGTERM");
    return double(after - before) / pConnections;
}

double Median(std::vector<double> pValues)
{
    std::sort(pValues.begin(), pValues.end());
    const size_t middle = pValues.size() / 2;
    return pValues.size() % 2 ? pValues[middle] : (pValues[middle - 1] + pValues[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    int rounds = 3;
    QString bin = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin");
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == u"--rounds") {
            rounds = arguments[i + 1].toInt();
        } else if (arguments[i] == u"--bin") {
            bin = arguments[i + 1];
        } else {
            std::fprintf(stderr, "usage: bench_idle [--rounds n] [--bin folder]\n");
            return 2;
        }
    }
    // 400 sockets here, and as many in the program.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const TProgramFolder folder(bin, quint16(20000 + getpid() % 20000), 1000);
    const std::vector<int> counts{64, 400};
    std::map<int, std::vector<double>> figures;
    std::printf("%-12s %-6s %16s\n", "connections", "round", "KiB/connection");
    for (int round = 0; round < rounds; ++round) {
        for (const int count : counts) {
            const double perConnection = MeasureOnce(folder, count);
            figures[count].push_back(perConnection);
            std::printf("%-12d %-6d %16.2f\n", count, round + 1, perConnection);
            std::fflush(stdout);
        }
    }
    std::printf("\nResident memory per idle connection, min / median / max over %d rounds:\n", rounds);
    for (const int count : counts) {
        const auto [low, high] = std::minmax_element(figures[count].begin(), figures[count].end());
        std::printf("  %3d connections: %.2f / %.2f / %.2f KiB\n", count, *low, Median(figures[count]), *high);
    }
    return 0;
}
