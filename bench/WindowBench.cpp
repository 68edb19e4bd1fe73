// The window against the headless service, end to end: the real quillon
// program (beside this benchmark in the build), once with its window on the
// offscreen platform and once with --headless, each answering the same
// analyzers over loopback in the same run, interleaved (for each round and
// each number of analyzers, one side then the other, the order alternating by
// round), each with the same warm-up. An analyzer sends result messages in
// direct transmission (record lines, no link handshake, so that the link's
// fixed 10 ms pause after each acknowledgement weighs nothing), each only once
// the result file of the one before is in the results folder (seen through
// inotify). Every record line is a log line, and the connection waits for it
// to be written by the main thread, which the window shares with its painting.
// The timed part starts once every analyzer has had one message saved. Every
// result file is checked afterwards, byte for byte. Results and logs on tmpfs.
//
// Figures: messages per second, and the program's CPU time per message (user
// and system, from /proc/<pid>/stat). The ratio is window / headless, per
// round; min / median / max over the rounds.
//
//   bench_window [--rounds 3] [--messages 6400] [--analyzers 1,4,16,64] [--bin <folder>]
// --messages is the total of one timed part, shared among the analyzers;
// --bin the folder of quillon, quillon-demo and quillon-passwd (default: the
// build's, beside this benchmark).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BenchProgram.h"

namespace {

using benchprogram::Check;
using benchprogram::ConnectTo;
using benchprogram::ProcessCpuTicks;
using benchprogram::TProgramFolder;

QByteArray SampleId(const QByteArray& pRun, int pAnalyzer, int pMessage)
{
    return pRun + "-" + QByteArray::number(pAnalyzer) + "-" + QByteArray::number(pMessage).rightJustified(5, '0');
}

// The records of one message, each ended by CR.
QByteArray Records(const QByteArray& pSample)
{
    return "H|\\^&|||Analyzer^1|||||||P|1\rP|1||" + pSample + "||SILVA^JOSE\rO|1|" + pSample
           + "||^^^GLU\rR|1|^^^GLU|98|mg/dL||N||F\rL|1|N\r";
}

// The file the server writes for a message: its lines ended by CR LF.
QByteArray Content(const QByteArray& pSample)
{
    return Records(pSample).replace("\r", "\r\n");
}

void SendAll(int pFd, const QByteArray& pBytes)
{
    qsizetype done = 0;
    while (done < pBytes.size()) {
        const ssize_t n = send(pFd, pBytes.constData() + done, size_t(pBytes.size() - done), MSG_NOSIGNAL);
        Check(n > 0, "send failed");
        done += n;
    }
}

// Watches the results folder: each analyzer waits for its own files, and a
// file wakes only the analyzer whose message it holds (its sample id names the
// analyzer: "<run>-<analyzer>-<message>").
class TSavedWatch final
{
public:
    TSavedWatch(const QString& pFolder, int pAnalyzers)
        : fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
        , waits(size_t(pAnalyzers))
    {
        Check(fd >= 0 && inotify_add_watch(fd, QFile::encodeName(pFolder).constData(), IN_CREATE | IN_MOVED_TO) >= 0,
              "no inotify watch on the results folder");
        reader = std::thread([this] { Read(); });
    }
    ~TSavedWatch()
    {
        stop = true;
        reader.join();
        close(fd);
    }
    TSavedWatch(const TSavedWatch&) = delete;
    TSavedWatch& operator=(const TSavedWatch&) = delete;

    void WaitFor(int pAnalyzer, int pCount)
    {
        TWait& wait = waits.at(size_t(pAnalyzer));
        std::unique_lock guard(wait.lock);
        Check(wait.changed.wait_for(guard, std::chrono::seconds(60), [&] { return wait.saved >= pCount; }),
              "a result was not saved within 60 s");
    }

private:
    struct TWait
    {
        std::mutex lock;
        std::condition_variable changed;
        int saved = 0;
    };

    void Read()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stop.load()) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = read(fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                const QByteArray name(event->len > 0 ? event->name : "");
                if (!name.endsWith(".astm")) {
                    continue;
                }
                const QList<QByteArray> parts = name.split('-');
                if (parts.size() != 3) {
                    continue;
                }
                TWait& wait = waits.at(size_t(parts.at(1).toInt()));
                {
                    std::lock_guard guard(wait.lock);
                    ++wait.saved;
                }
                wait.changed.notify_one();
            }
        }
    }

    int fd;
    std::vector<TWait> waits;
    std::atomic<bool> stop{false};
    std::thread reader;
};

struct TFigures
{
    double messagesPerSecond = 0;
    double cpuMicrosecondsPerMessage = 0;
};

// One timed part: the program started in its mode, warmed up, pMessages in
// all from pAnalyzers, stopped; every file checked.
TFigures RunOnce(const TProgramFolder& pFolder, bool pWindow, int pAnalyzers, int pMessages, const QByteArray& pRun)
{
    QDir(pFolder.Results()).removeRecursively();
    QDir().mkpath(pFolder.Results());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QStringList arguments;
    if (pWindow) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        arguments.append(QStringLiteral("--headless"));
    }
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(pFolder.Path());
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    program.start(pFolder.Path() + QStringLiteral("/quillon"), arguments);
    Check(program.waitForStarted(30000), "quillon did not start");

    // Connected once the server listens.
    std::vector<int> sockets;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (int(sockets.size()) < pAnalyzers) {
        const int fd = ConnectTo(pFolder.Port());
        if (fd >= 0) {
            sockets.push_back(fd);
            continue;
        }
        Check(std::chrono::steady_clock::now() < deadline, "the server did not listen within 60 s");
        Check(program.state() == QProcess::Running, "quillon ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const int perAnalyzer = std::max(1, pMessages / pAnalyzers);
    TSavedWatch watch(pFolder.Results(), pAnalyzers);
    std::atomic<int> warm{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> analyzers;
    for (int a = 0; a < pAnalyzers; ++a) {
        analyzers.emplace_back([&, a] {
            const int fd = sockets[size_t(a)];
            SendAll(fd, Records(SampleId(pRun + "w", a, 0)));
            watch.WaitFor(a, 1);
            ++warm;
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int m = 1; m <= perAnalyzer; ++m) {
                SendAll(fd, Records(SampleId(pRun, a, m)));
                watch.WaitFor(a, m + 1);
            }
        });
    }
    while (warm.load() < pAnalyzers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const qint64 cpuBefore = ProcessCpuTicks(program.processId());
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& analyzer : analyzers) {
        analyzer.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const qint64 cpuAfter = ProcessCpuTicks(program.processId());
    for (const int fd : sockets) {
        close(fd);
    }
    ::kill(pid_t(program.processId()), SIGTERM);
    Check(program.waitForFinished(60000), "quillon did not end on SIGTERM");

    for (int a = 0; a < pAnalyzers; ++a) {
        for (int m = 1; m <= perAnalyzer; ++m) {
            const QByteArray sample = SampleId(pRun, a, m);
            QFile file(pFolder.Results() + u'/' + QString::fromLatin1(sample) + QStringLiteral(".astm"));
            Check(file.open(QIODevice::ReadOnly) && file.readAll() == Content(sample), "a result file is wrong");
        }
    }
    const int total = perAnalyzer * pAnalyzers;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return {total / seconds, double(cpuAfter - cpuBefore) / ticks * 1e6 / total};
}

double Median(std::vector<double> pValues)
{
    std::sort(pValues.begin(), pValues.end());
    const size_t middle = pValues.size() / 2;
    return pValues.size() % 2 ? pValues[middle] : (pValues[middle - 1] + pValues[middle]) / 2;
}

std::string Spread(const std::vector<double>& pValues, const char* pFormat)
{
    const auto [low, high] = std::minmax_element(pValues.begin(), pValues.end());
    char text[160];
    std::snprintf(text, sizeof text, pFormat, *low, Median(pValues), *high);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    int rounds = 3;
    int messages = 6400;
    std::vector<int> counts{1, 4, 16, 64};
    QString bin = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin");
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == u"--rounds") {
            rounds = arguments[i + 1].toInt();
        } else if (arguments[i] == u"--messages") {
            messages = arguments[i + 1].toInt();
        } else if (arguments[i] == u"--bin") {
            bin = arguments[i + 1];
        } else if (arguments[i] == u"--analyzers") {
            counts.clear();
            for (const QString& count : arguments[i + 1].split(u',')) {
                counts.push_back(count.toInt());
            }
        } else {
            std::fprintf(stderr,
                         "usage: bench_window [--rounds n] [--messages n] [--analyzers 1,4,16,64] [--bin folder]\n");
            return 2;
        }
    }
    const quint16 base = quint16(20000 + getpid() % 20000);
    const TProgramFolder headless(bin, base);
    const TProgramFolder window(bin, quint16(base + 1));

    // Per number of analyzers: the figures of each side, one per round.
    std::map<int, std::vector<TFigures>> ofWindow;
    std::map<int, std::vector<TFigures>> ofHeadless;
    std::printf("%-9s %-5s %-8s %14s %16s\n", "analyzers", "round", "side", "messages/s", "CPU us/message");
    for (int round = 0; round < rounds; ++round) {
        for (const int count : counts) {
            for (int side = 0; side < 2; ++side) {
                const bool isWindow = (side + round) % 2 == 1;
                const QByteArray run =
                    (isWindow ? "W" : "H") + QByteArray::number(round) + "n" + QByteArray::number(count);
                const TFigures figures = RunOnce(isWindow ? window : headless, isWindow, count, messages, run);
                (isWindow ? ofWindow : ofHeadless)[count].push_back(figures);
                std::printf("%-9d %-5d %-8s %14.1f %16.1f\n",
                            count,
                            round + 1,
                            isWindow ? "window" : "headless",
                            figures.messagesPerSecond,
                            figures.cpuMicrosecondsPerMessage);
                std::fflush(stdout);
            }
        }
    }
    std::printf("\nWindow / headless, min / median / max over %d rounds:\n", rounds);
    for (const int count : counts) {
        std::vector<double> throughput;
        std::vector<double> cpu;
        for (int round = 0; round < rounds; ++round) {
            const TFigures& w = ofWindow[count][size_t(round)];
            const TFigures& h = ofHeadless[count][size_t(round)];
            throughput.push_back(w.messagesPerSecond / h.messagesPerSecond);
            cpu.push_back(w.cpuMicrosecondsPerMessage / h.cpuMicrosecondsPerMessage);
        }
        std::printf("  %2d analyzers: throughput %s, CPU per message %s\n",
                    count,
                    Spread(throughput, "%.3f / %.3f / %.3fx").c_str(),
                    Spread(cpu, "%.3f / %.3f / %.3fx").c_str());
    }
    return 0;
}
