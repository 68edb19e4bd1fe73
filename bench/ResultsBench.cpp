// Result messages saved per second end to end: several analyzers in direct
// transmission over loopback, the listener, the receive loop, the dispatch,
// the durable save and the activity log (each of the lines the server logs
// for a message written to the main log file on the main thread, which runs
// its event loop, before its connection goes on), against the floor of the same system calls as the save,
// made for the same files by as many threads, with nothing else: stat of the
// folder, lstat of the free name, exclusive create of a hidden temporary file,
// write, fsync, close, link to the final name, unlink of the temporary, fsync
// of the folder. Both on disk (the system's temporary folder) and on tmpfs
// (/dev/shm, where the flushes cost nothing and our own work shows). On tmpfs
// those calls are cheap enough that the message's way in weighs as much as
// they do, so a second floor also receives each message as the server does
// (loopback, poll, read) before the same calls, and wakes its analyzer as the
// server's log line does: the least any receiver that saves results durably
// must do. That floor also writes the lines the server logs for each message
// ("<-- " and the records before the save, the saved line and "---" after
// it), stamped, at the top of a log file of its own, each line in the file
// before its thread goes on, the lines queued meanwhile by other threads in
// the same rewrite (TGroupLogFloor), the way a crash-safe newest-first log is
// written (benchlogfloor::SafeLogWrite: open, lock, fstat, read, a new file
// flushed and renamed over it).
// With 64 analyzers, the same server also runs with its lines going nowhere
// but to the counter (no activity log): the process's CPU time per message
// with the log against without is the log's own cost.
// Every iteration writes into a fresh folder, and every result file of every
// side is checked afterwards, byte for byte; all sides interleaved in one run.
// The server has a configuration file, and beside it the spool folder, empty
// since long ago (after an outage of the results folder), which every save
// looks at first: that look is not in the floor.
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BenchLogFloor.h"
#include "BenchLoopback.h"
#include "BenchSupport.h"
#include "config/TConfigJson.h"
#include "control/TActivityLog.h"
#include "control/TControlView.h"
#include "link/TConnectionHandler.h"
#include "link/TTcpListener.h"
#include "log/TLog.h"
#include "query/TResultSpool.h"

namespace {

constexpr int kMessagesPerAnalyzer = 40;

QByteArray SampleId(int pAnalyzer, int pMessage)
{
    return "C" + QByteArray::number(pAnalyzer) + "-" + QByteArray::number(pMessage).rightJustified(4, '0');
}

QByteArray Message(int pAnalyzer, int pMessage)
{
    return "H|\\^&|||Analyzer^1|||||||P|1\rP|1||" + SampleId(pAnalyzer, pMessage)
           + "||SILVA^JOSE\rO|1|SMP||^^^GLU\rR|1|^^^GLU|98|mg/dL||N||F\rL|1|N\r";
}

// The file content the server writes for Message(): the same lines with CR LF.
QByteArray Content(int pAnalyzer, int pMessage)
{
    return Message(pAnalyzer, pMessage).replace("\r", "\r\n");
}

void Check(bool pOk)
{
    if (!pOk) {
        std::abort();
    }
}

int ConnectTo(quint16 pPort)
{
    const int fd = benchloopback::ConnectTo(pPort);
    Check(fd >= 0);
    return fd;
}

void SendAll(int pFd, const QByteArray& pBytes)
{
    qsizetype done = 0;
    while (done < pBytes.size()) {
        const ssize_t n = send(pFd, pBytes.constData() + done, size_t(pBytes.size() - done), MSG_NOSIGNAL);
        Check(n > 0);
        done += n;
    }
}

// Counts the saved files per analyzer from the log lines, so that an analyzer
// sends its next message only once the previous one is saved (two messages in
// one chunk would be saved as one file). Each analyzer waits on its own
// condition, so a save wakes only the analyzer whose message it was, as its
// reply would on a real link: waking every waiting analyzer for each save
// would be the benchmark's own work, counted against the save.
class TSavedCounter
{
public:
    explicit TSavedCounter(int pAnalyzers)
        : waits(size_t(pAnalyzers))
    {}
    void Log(const QString& pLine)
    {
        static const QString prefix = QStringLiteral("*** Resultado SALVO: ");
        if (!pLine.startsWith(prefix)) {
            return;
        }
        const qsizetype slash = pLine.lastIndexOf(u'/');
        Saved(pLine.mid(slash + 2, pLine.indexOf(u'-', slash) - slash - 2).toInt());
    }
    void Saved(int pAnalyzer)
    {
        TAnalyzerWait& wait = waits.at(size_t(pAnalyzer));
        {
            std::lock_guard guard(wait.lock);
            ++wait.saved;
        }
        wait.changed.notify_one();
    }
    void WaitFor(int pAnalyzer, int pCount)
    {
        TAnalyzerWait& wait = waits.at(size_t(pAnalyzer));
        std::unique_lock guard(wait.lock);
        wait.changed.wait(guard, [&] { return wait.saved >= pCount; });
    }
    void Reset()
    {
        for (TAnalyzerWait& wait : waits) {
            std::lock_guard guard(wait.lock);
            wait.saved = 0;
        }
    }

private:
    struct TAnalyzerWait
    {
        std::mutex lock;
        std::condition_variable changed;
        int saved = 0;
    };
    std::vector<TAnalyzerWait> waits;
};

// The activity log's view: nowhere to show, but it tells the counter of each
// saved message.
class TCountingView final : public TControlView
{
public:
    explicit TCountingView(TSavedCounter& pCounter)
        : counter(pCounter)
    {}
    int LogLineCount() const override { return lines; }
    void DeleteFirstLogLines(int pCount) override { lines -= pCount; }
    void AppendLogLine(const QString& pLine) override
    {
        ++lines;
        counter.Log(pLine);
    }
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
    TSavedCounter& counter;
    int lines = 0;
};

// The least a newest-first log needs when every line must be in the file
// before its thread goes on and many threads log at once: a thread queues
// its line; the first to find nobody writing writes every queued line in one
// rewrite (benchlogfloor::SafeLogWrite), newest first, and the others wait
// until theirs is written (group commit, no other thread involved).
class TGroupLogFloor final
{
public:
    explicit TGroupLogFloor(const QString& pFile)
        : path(QFile::encodeName(pFile))
        , backup(QFile::encodeName(TLog::BackupFileName(pFile)))
    {}

    void Write(const QByteArray& pLine)
    {
        const QByteArray line = TLog::TimeStamp().toLatin1() + '\t' + pLine + "\r\n";
        std::unique_lock guard(lock);
        const qint64 mine = ++queuedCount;
        queued.prepend(line);
        while (writtenCount < mine) {
            if (writing) {
                changed.wait(guard);
                continue;
            }
            writing = true;
            const QByteArray lines = std::exchange(queued, QByteArray());
            const qint64 upTo = queuedCount;
            guard.unlock();
            benchlogfloor::SafeLogWrite(path, backup, lines, 300000, buffer);
            guard.lock();
            writing = false;
            writtenCount = upTo;
            changed.notify_all();
        }
    }

private:
    const QByteArray path;
    const QByteArray backup;
    std::mutex lock;
    std::condition_variable changed;
    QByteArray queued;  // newest first
    qint64 queuedCount = 0;
    qint64 writtenCount = 0;
    bool writing = false;
    QByteArray buffer;  // the writer's
};

// Every result file of an iteration, byte for byte.
void CheckFiles(const QString& pFolder, int pAnalyzers)
{
    for (int a = 0; a < pAnalyzers; ++a) {
        for (int m = 0; m < kMessagesPerAnalyzer; ++m) {
            QFile file(pFolder + u'/' + QString::fromLatin1(SampleId(a, m)) + QStringLiteral(".astm"));
            Check(file.open(QIODevice::ReadOnly) && file.readAll() == Content(a, m));
        }
    }
}

// Runs the main thread's event loop (which writes the activity log's lines)
// until every one of pThreads has counted itself in pFinished; joins them.
void RunEventLoopUntil(std::vector<std::thread>& pThreads, std::atomic<int>& pFinished)
{
    QEventLoop loop;
    while (pFinished.load() < int(pThreads.size())) {
        loop.processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    for (auto& thread : pThreads) {
        thread.join();
    }
}

// The base folder of the results: on disk, or on tmpfs for the argument 1.
QString BaseTemplate(const benchmark::State& pState)
{
    return pState.range(1) == 1 ? QStringLiteral("/dev/shm/quillon-bench-XXXXXX") : QString();
}

// With pActivityLog, the connections log through the activity log (the main
// thread writing each line to the main log file); without, their lines only
// reach the counter, on their own threads.
void ResultsOverLoopback(benchmark::State& state, bool pActivityLog)
{
    const int analyzers = int(state.range(0));
    QTemporaryDir base(BaseTemplate(state));
    TConfigJson config(base.filePath(QStringLiteral("quillon.json")));
    const QByteArray spool = QFile::encodeName(TResultSpool::FolderOf(config));
    const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    Check(mkdir(spool.constData(), 0777) == 0 && utimensat(AT_FDCWD, spool.constData(), anHourAgo, 0) == 0);
    std::mutex dbLock;
    TSavedCounter counter(analyzers);
    TCountingView view(counter);
    TLog mainLog(base.filePath(QStringLiteral("quillon.txt")), 300000);
    TActivityLog activityLog(mainLog, view);
    TConnectionHandler::TLogFunction logFunction = activityLog.LogFunction();
    if (!pActivityLog) {
        logFunction = [&counter](const QString& pLine) { counter.Log(pLine); };
    }
    TConnectionHandler handler(logFunction, config, nullptr, dbLock);
    TTcpListener server;
    handler.AttachTo(server);
    QString error;
    Check(server.Start(QStringLiteral("127.0.0.1"), 0, error));
    std::vector<int> sockets;
    for (int a = 0; a < analyzers; ++a) {
        sockets.push_back(ConnectTo(server.Port()));
    }

    int iteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TConfigValues values;
        const QString folder = base.filePath(QString::number(++iteration));
        values.analyzer.directoryToResults = folder;
        config.Publish(values);
        counter.Reset();
        state.ResumeTiming();

        std::vector<std::thread> threads;
        std::atomic<int> finished{0};
        for (int a = 0; a < analyzers; ++a) {
            threads.emplace_back([&, a] {
                for (int m = 0; m < kMessagesPerAnalyzer; ++m) {
                    SendAll(sockets[size_t(a)], Message(a, m));
                    counter.WaitFor(a, m + 1);
                }
                ++finished;
            });
        }
        RunEventLoopUntil(threads, finished);
        state.PauseTiming();
        CheckFiles(folder, analyzers);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * analyzers * kMessagesPerAnalyzer);
    for (const int fd : sockets) {
        close(fd);
    }
    // The connections' last lines ("Conexão encerrada") are served while the
    // server stops.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server.Stop();
        stopped = true;
    });
    while (!stopped.load()) {
        activityLog.RunPendingLines();
        std::this_thread::yield();
    }
    stopper.join();
}

void BM_ResultsOverLoopback(benchmark::State& state)
{
    ResultsOverLoopback(state, true);
}

void BM_ResultsWithoutActivityLog(benchmark::State& state)
{
    ResultsOverLoopback(state, false);
}

// A new folder for iteration pIteration in pBase, with its final "/".
QByteArray FreshFolder(const QTemporaryDir& pBase, int pIteration)
{
    const QByteArray folder = QFile::encodeName(pBase.filePath(QString::number(pIteration))) + "/";
    Check(QDir().mkdir(QFile::decodeName(folder)));
    return folder;
}

// The same system calls as the save, for pPath with pContent.
void SaveLikeTheServer(const QByteArray& pFolder, const QByteArray& pName, const QByteArray& pContent)
{
    const QByteArray path = pFolder + pName + ".astm";
    const QByteArray temporary = pFolder + ".quillon-" + pName + ".tmp";
    struct stat info
    {};
    Check(stat(pFolder.constData(), &info) == 0 && lstat(path.constData(), &info) != 0);
    const int fd = open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    Check(fd >= 0 && write(fd, pContent.constData(), size_t(pContent.size())) == pContent.size());
    Check(fsync(fd) == 0 && close(fd) == 0);
    Check(link(temporary.constData(), path.constData()) == 0 && unlink(temporary.constData()) == 0);
    const int directory = open(pFolder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(directory >= 0 && fsync(directory) == 0);
    close(directory);
}

void BM_SameSystemCalls(benchmark::State& state)
{
    const int analyzers = int(state.range(0));
    QTemporaryDir base(BaseTemplate(state));
    int iteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray folder = FreshFolder(base, ++iteration);
        state.ResumeTiming();

        std::vector<std::thread> threads;
        for (int a = 0; a < analyzers; ++a) {
            threads.emplace_back([&, a] {
                for (int m = 0; m < kMessagesPerAnalyzer; ++m) {
                    SaveLikeTheServer(folder, SampleId(a, m), Content(a, m));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        state.PauseTiming();
        CheckFiles(QFile::decodeName(folder), analyzers);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * analyzers * kMessagesPerAnalyzer);
}

// The same system calls, for messages that arrive as the server's do: each
// analyzer sends its message over its own loopback connection and waits until
// it is saved; a receiving thread per connection waits for the bytes with
// poll(), reads the whole message, makes the save's system calls and wakes the
// analyzer as the server's log line does.
void BM_ReceivedSameSystemCalls(benchmark::State& state)
{
    const int analyzers = int(state.range(0));
    QTemporaryDir base(BaseTemplate(state));
    std::vector<benchloopback::TLoopbackPair> pairs;
    for (int a = 0; a < analyzers; ++a) {
        pairs.push_back(benchloopback::MakeLoopbackPair());
    }
    TSavedCounter counter(analyzers);
    TGroupLogFloor floorLog(base.filePath(QStringLiteral("floor.txt")));
    int iteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray folder = FreshFolder(base, ++iteration);
        counter.Reset();
        state.ResumeTiming();

        std::vector<std::thread> threads;
        for (int a = 0; a < analyzers; ++a) {
            threads.emplace_back([&, a] {
                const int fd = pairs[size_t(a)].server;
                QByteArray buffer(4096, Qt::Uninitialized);
                for (int m = 0; m < kMessagesPerAnalyzer; ++m) {
                    const qsizetype size = Message(a, m).size();
                    for (qsizetype got = 0; got < size;) {
                        pollfd entry{fd, POLLIN, 0};
                        Check(poll(&entry, 1, 250) >= 0);
                        const ssize_t n = recv(fd, buffer.data() + got, size_t(buffer.size() - got), MSG_DONTWAIT);
                        Check(n > 0 || errno == EAGAIN);
                        got += n > 0 ? n : 0;
                    }
                    // The server's lines for the message, each in the file
                    // before the thread goes on, as the server's are.
                    const auto log = [&](const QByteArray& pLine) { floorLog.Write(pLine); };
                    log("<-- " + Message(a, m).replace("\r", "<CR>"));
                    SaveLikeTheServer(folder, SampleId(a, m), Content(a, m));
                    log("*** Resultado SALVO: " + folder + SampleId(a, m) + ".astm (5 linhas)");
                    log("---");
                    counter.Saved(a);
                }
            });
            threads.emplace_back([&, a] {
                for (int m = 0; m < kMessagesPerAnalyzer; ++m) {
                    SendAll(pairs[size_t(a)].analyzer, Message(a, m));
                    counter.WaitFor(a, m + 1);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        state.PauseTiming();
        CheckFiles(QFile::decodeName(folder), analyzers);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * analyzers * kMessagesPerAnalyzer);
    for (const auto& pair : pairs) {
        close(pair.analyzer);
        close(pair.server);
    }
}

void Register(const char* pName, void (*pFunction)(benchmark::State&))
{
    benchmark::RegisterBenchmark(pName, pFunction)
        ->ArgNames({"analyzers", "tmpfs"})
        ->Args({4, 0})
        ->Args({4, 1})
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv)
{
    // The activity log's main thread: this one, with its event loop.
    QCoreApplication application(argc, argv);
    Register("BM_ResultsOverLoopback", BM_ResultsOverLoopback);
    // The activity log's own cost, with many analyzers.
    using TBenchmark = void (*)(benchmark::State&);
    const std::pair<const char*, TBenchmark> withAndWithout[] = {
        {"BM_ResultsOverLoopback", BM_ResultsOverLoopback},
        {"BM_ResultsWithoutActivityLog", BM_ResultsWithoutActivityLog},
    };
    for (const auto& [name, function] : withAndWithout) {
        benchmark::RegisterBenchmark(name, function)
            ->ArgNames({"analyzers", "tmpfs"})
            ->Args({64, 1})
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Unit(benchmark::kMillisecond);
    }
    Register("BM_SameSystemCalls", BM_SameSystemCalls);
    Register("BM_ReceivedSameSystemCalls", BM_ReceivedSameSystemCalls);
    using benchsupport::TRatio;
    return benchsupport::RunWithRatios(argc,
                                       argv,
                                       {
                                           {"results saved on disk, throughput / same system calls",
                                            "BM_ResultsOverLoopback/analyzers:4/tmpfs:0",
                                            {"BM_SameSystemCalls/analyzers:4/tmpfs:0"},
                                            TRatio::TKind::Throughput},
                                           {"results saved on tmpfs, throughput / same system calls",
                                            "BM_ResultsOverLoopback/analyzers:4/tmpfs:1",
                                            {"BM_SameSystemCalls/analyzers:4/tmpfs:1"},
                                            TRatio::TKind::Throughput},
                                           {"results saved on disk, throughput / received and same system calls",
                                            "BM_ResultsOverLoopback/analyzers:4/tmpfs:0",
                                            {"BM_ReceivedSameSystemCalls/analyzers:4/tmpfs:0"},
                                            TRatio::TKind::Throughput},
                                           {"results saved on tmpfs, throughput / received and same system calls",
                                            "BM_ResultsOverLoopback/analyzers:4/tmpfs:1",
                                            {"BM_ReceivedSameSystemCalls/analyzers:4/tmpfs:1"},
                                            TRatio::TKind::Throughput},
                                           {"64 analyzers on tmpfs, time (CPU: per message) with the activity log "
                                            "/ without",
                                            "BM_ResultsOverLoopback/analyzers:64/tmpfs:1",
                                            {"BM_ResultsWithoutActivityLog/analyzers:64/tmpfs:1"},
                                            TRatio::TKind::Time},
                                       });
}
