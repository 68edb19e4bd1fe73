// Host query processing end to end, each figure against a floor of its database
// work measured in the same run:
// - one query message with one sample (order 1000001, analyzer 1 without
//   configured exams, dialect astm2, flow control) from an analyzer over
//   loopback through TTcpListener, TConnectionHandler and TMyDB on the LIS
//   test database, against the bare client-library calls that the processing
//   makes for it;
// - the same conversation on a connection whose link pauses cost nothing, to
//   show what the processing adds beyond the pauses the link protocol asks for
//   (10 ms after each ACK of a frame and before the answer's ENQ);
// - 32 analyzers querying at once, each answer checked, against the floor of
//   the same database work serialised in one thread, and against the honest
//   bound: that work plus the link pauses of one conversation (counted once
//   at start by a connection whose pauses only add up their lengths). Every
//   conversation waits through its pauses; while the database serves one
//   analyzer at a time, the others' pauses overlap with it, but the pauses
//   before the first query reaches the database and after the last answer
//   leaves it cannot: a round of 32 takes at least the serialised work plus
//   one conversation's pauses.
// Each runs with the benchmark alone on the database (otherUser:0: every
// detach closes the database and the next attach opens it again) and with
// another attachment holding it open (otherUser:1), as on a LIS server in use.
// The floor is the database work alone because the engine's share dwarfs ours
// here; our own client-side time per query is measured by bench_tmydb. The
// ratios are printed after the table, from the medians of the repetitions;
// the machine's noise shows in their spread. Random interleaving and five
// repetitions are the defaults (flags on the command line win).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BenchLoopback.h"
#include "BenchSupport.h"
#include "LinkTestFrames.h"
#include "TBareClient.h"
#include "TLisTestDatabase.h"
#include "astm/TAstmDialect.h"
#include "config/TConfigJson.h"
#include "db/TMyDB.h"
#include "link/TConnectionHandler.h"
#include "link/TTcpContext.h"
#include "link/TTcpListener.h"
#include "util/TTextCodec.h"
#include "util/TWallClock.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAnalyzers = 32;
constexpr auto kDeadline = 20s;

const QList<QByteArray> kQueryRecords = {"1H|\\^&|||Host^2|||||||P|1", "2Q|1|^1000001||||ALL", "3L|1|N"};
// The answer's frame texts, with the dialect's clock fixed to FixedClock().
const QList<QByteArray> kExpectedAnswer = {
    "1H|\\^&|||Host^2|||||||P|1|20261215102030",
    "2P|1|||1000001|JOAO DA SILVA SAUROS||19800517|M|||||DR. JOSE ANTONIO CAR||||||||||||Ambulat\xC3\xB3rio",
    "3O|1|1000001||CREA^^^^GLU|R|20260310000000|||||N||||S|||M|||||||O|||||",
    "4L|1|N",
};

const char* const kAnalyzerCpuCounter = "analyzerCpu_ms";
const QString kOrderSqlPrefix = QStringLiteral("GetProtocolInfo() sql: ");
const QString kTestsSqlPrefix = QStringLiteral("GetTestsOfTheProtocol() sql: ");

QDateTime FixedClock()
{
    return QDateTime(QDate(2026, 12, 15), QTime(10, 20, 30));
}

// Set up by main() before any benchmark runs.
struct TBenchDatabase
{
    QTemporaryDir folder;
    QString path;
    // The database object of the service, kept for the whole run so that the
    // engine stays loaded; disconnected whenever a floor runs.
    std::unique_ptr<TMyDB> myDB;
    // The statements the processing runs for the query, as it sends them.
    QByteArray orderSql;
    QByteArray testsSql;
};
TBenchDatabase* database = nullptr;

// The database work of one query message, in the processing's order: the
// order query without keeping the connection, then the tests query keeping it.
void FloorOfOneMessage(TBareClient& pClient)
{
    if (!pClient.Attached()) {
        pClient.Attach();
    }
    benchmark::DoNotOptimize(pClient.Select(database->orderSql));
    pClient.Detach();
    pClient.Attach();
    benchmark::DoNotOptimize(pClient.Select(database->testsSql));
}

// With the argument 1 another attachment, idle, keeps the database open, as
// the other users of a LIS server do; with 0 the benchmark is its only user and
// every detach closes the database, so the next attach opens it again.
std::unique_ptr<TBareClient> OtherUser(const benchmark::State& pState)
{
    if (pState.range(0) == 0) {
        return nullptr;
    }
    auto client = std::make_unique<TBareClient>(database->path);
    client->Attach();
    return client;
}

using benchloopback::ConnectTo;
using benchloopback::TNoPauseContext;
using linktest::Frame;

// The analyzer's side of a query conversation in flow control over one
// connection. A reply that does not come within the deadline, or an answer
// that is not the expected one, fails the conversation with what arrived.
class TAnalyzer final
{
public:
    explicit TAnalyzer(int pFd)
        : fd(pFd)
    {}
    ~TAnalyzer()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    TAnalyzer(const TAnalyzer&) = delete;
    TAnalyzer& operator=(const TAnalyzer&) = delete;

    // One conversation; the thread's CPU time in it adds to CpuSeconds().
    bool Ask()
    {
        const double start = ThreadCpuSeconds();
        const bool ok = Converse();
        cpuSeconds += ThreadCpuSeconds() - start;
        return ok;
    }

    const QByteArray& Failure() const { return failure; }
    double CpuSeconds() const { return cpuSeconds; }
    void ResetCpuSeconds() { cpuSeconds = 0; }

private:
    static double ThreadCpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    }

    bool Converse()
    {
        answer.clear();
        if (!Send("\x05") || !Expect("\x06")) {
            return false;
        }
        for (const QByteArray& record : kQueryRecords) {
            if (!Send(Frame(record)) || !Expect("\x06")) {
                return false;
            }
        }
        if (!Send("\x04") || !Expect("\x05") || !Send("\x06")) {
            return false;
        }
        for (;;) {
            const QByteArray reply = NextReply();
            if (reply == "\x04") {
                break;
            }
            const qsizetype end = reply.indexOf("\r\x03");
            if (!reply.startsWith('\x02') || end < 0 || reply != Frame(reply.mid(1, end - 1))) {
                failure = "not a well-formed frame: " + reply;
                return false;
            }
            answer.append(reply.mid(1, end - 1));
            if (!Send("\x06")) {
                return false;
            }
        }
        if (answer != kExpectedAnswer) {
            failure = "unexpected answer: " + answer.join(" / ");
            return false;
        }
        return true;
    }

    bool Send(const QByteArray& pBytes)
    {
        qsizetype done = 0;
        while (done < pBytes.size()) {
            const ssize_t n = send(fd, pBytes.constData() + done, size_t(pBytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0) {
                failure = "send failed";
                return false;
            }
            done += n;
        }
        return true;
    }

    bool Expect(const QByteArray& pReply)
    {
        const QByteArray reply = NextReply();
        if (reply != pReply) {
            failure = "expected " + pReply.toHex() + ", received " + reply.toHex();
            return false;
        }
        return true;
    }

    // One reply of the host: a control byte, or a frame up to its closing LF.
    // The host never writes a reply before the analyzer's previous one, so
    // what is buffered belongs to one reply. Empty on a deadline or close.
    QByteArray NextReply()
    {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            if (!pending.isEmpty() && pending.at(0) != '\x02') {
                const QByteArray reply = pending.left(1);
                pending.remove(0, 1);
                return reply;
            }
            if (const qsizetype lf = pending.indexOf('\n'); lf >= 0) {
                const QByteArray reply = pending.left(lf + 1);
                pending.remove(0, lf + 1);
                return reply;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd item{fd, POLLIN, 0};
            char buffer[4096];
            ssize_t n = 0;
            if (left.count() <= 0 || poll(&item, 1, int(left.count())) <= 0
                || (n = recv(fd, buffer, sizeof buffer, 0)) <= 0) {
                failure = "no complete reply; received: " + pending;
                return {};
            }
            pending.append(buffer, n);
        }
    }

    int fd;
    QByteArray pending;
    QList<QByteArray> answer;
    QByteArray failure;
    double cpuSeconds = 0;
};

// The analyzers' side of the conversations counts in the process CPU time
// but not the service's: a counter per iteration lets the ratios leave it out.
void ReportAnalyzerCpu(benchmark::State& pState, const std::vector<const TAnalyzer*>& pAnalyzers)
{
    double seconds = 0;
    for (const TAnalyzer* analyzer : pAnalyzers) {
        seconds += analyzer->CpuSeconds();
    }
    pState.counters[kAnalyzerCpuCounter] = benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
}

TConfigValues AnalyzerSettings(bool pDebugMode)
{
    TConfigValues values;
    values.analyzer.corvelId = 1;
    values.analyzer.dialect = QStringLiteral("astm2");
    values.debugMode = pDebugMode;
    return values;
}

// The service side: listener, connection handler and the shared database
// object, on 127.0.0.1 with a port the system chooses. The log lines go to
// pDoLog, by default nowhere.
class TQueryServer final
{
public:
    explicit TQueryServer(
        const TConfigValues& pValues, TConnectionHandler::TLogFunction pDoLog = [](const QString&) {})
        : handler(std::move(pDoLog), config, database->myDB.get(), dbLock)
    {
        config.Publish(pValues);
        handler.AttachTo(server);
        QString error;
        started = server.Start(QStringLiteral("127.0.0.1"), 0, error);
    }
    ~TQueryServer()
    {
        server.Stop();
        // The floors begin without the service's connection.
        database->myDB->Disconnect();
    }
    TQueryServer(const TQueryServer&) = delete;
    TQueryServer& operator=(const TQueryServer&) = delete;

    bool Started() const { return started; }
    quint16 Port() const { return server.Port(); }

private:
    TConfigJson config;
    std::mutex dbLock;
    TConnectionHandler handler;
    TTcpListener server;
    bool started = false;
};

void BM_OneQueryEndToEnd(benchmark::State& state)
{
    const auto otherUser = OtherUser(state);
    TQueryServer server(AnalyzerSettings(false));
    TAnalyzer analyzer(ConnectTo(server.Port()));
    // The first message finds the database closed; the steady state does not.
    if (!server.Started() || !analyzer.Ask()) {
        state.SkipWithError(analyzer.Failure().constData());
        return;
    }
    analyzer.ResetCpuSeconds();
    for (auto _ : state) {
        if (!analyzer.Ask()) {
            state.SkipWithError(analyzer.Failure().constData());
            break;
        }
    }
    ReportAnalyzerCpu(state, {&analyzer});
}

void BM_OneQueryFloor(benchmark::State& state)
{
    const auto otherUser = OtherUser(state);
    TBareClient client(database->path);
    FloorOfOneMessage(client);
    for (auto _ : state) {
        FloorOfOneMessage(client);
    }
}

void BM_OneQueryWithoutLinkPauses(benchmark::State& state)
{
    const auto otherUser = OtherUser(state);
    const benchloopback::TLoopbackPair pair = benchloopback::MakeLoopbackPair();
    TAnalyzer analyzer(pair.analyzer);
    const int serverFd = pair.server;

    TConfigJson config;
    config.Publish(AnalyzerSettings(false));
    std::mutex dbLock;
    TConnectionHandler handler([](const QString&) {}, config, database->myDB.get(), dbLock);
    TNoPauseContext context(serverFd, QStringLiteral("127.0.0.1"), pair.serverPeerPort);
    std::thread connection([&] {
        while (context.Connected()) {
            handler.TCPServerExecute(context);
        }
    });
    if (analyzer.Ask()) {
        analyzer.ResetCpuSeconds();
        for (auto _ : state) {
            if (!analyzer.Ask()) {
                state.SkipWithError(analyzer.Failure().constData());
                break;
            }
        }
        ReportAnalyzerCpu(state, {&analyzer});
    } else {
        state.SkipWithError(analyzer.Failure().constData());
    }
    context.Disconnect();
    connection.join();
    context.ReleaseData();
    database->myDB->Disconnect();
}

// Every analyzer asks once, each on its own thread; true when every answer
// was the expected one, else pFailure says what one of them received.
bool AllAsk(std::vector<std::unique_ptr<TAnalyzer>>& pAnalyzers, QByteArray& pFailure)
{
    std::vector<std::thread> threads;
    std::vector<char> ok(pAnalyzers.size(), 0);
    for (size_t a = 0; a < pAnalyzers.size(); ++a) {
        threads.emplace_back([&, a] { ok[a] = pAnalyzers[a]->Ask(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (size_t a = 0; a < pAnalyzers.size(); ++a) {
        if (!ok[a]) {
            pFailure = "analyzer " + QByteArray::number(qulonglong(a)) + ": " + pAnalyzers[a]->Failure();
            return false;
        }
    }
    return true;
}

void BM_ManyAnalyzersAtOnce(benchmark::State& state)
{
    const auto otherUser = OtherUser(state);
    TQueryServer server(AnalyzerSettings(false));
    std::vector<std::unique_ptr<TAnalyzer>> analyzers;
    for (int a = 0; a < kAnalyzers; ++a) {
        analyzers.push_back(std::make_unique<TAnalyzer>(ConnectTo(server.Port())));
    }
    QByteArray failure;
    if (!server.Started() || !AllAsk(analyzers, failure)) {
        state.SkipWithError(failure.constData());
        return;
    }
    std::vector<const TAnalyzer*> sides;
    for (const auto& analyzer : analyzers) {
        analyzer->ResetCpuSeconds();
        sides.push_back(analyzer.get());
    }
    for (auto _ : state) {
        if (!AllAsk(analyzers, failure)) {
            state.SkipWithError(failure.constData());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kAnalyzers);
    ReportAnalyzerCpu(state, sides);
}

// The link pauses one query conversation makes, in milliseconds: learnt at
// start.
int gConversationPausesMs = 0;

// The serialised floor and then one conversation's pauses, slept.
void BM_ManyAnalyzersBoundWithPauses(benchmark::State& state)
{
    const auto otherUser = OtherUser(state);
    TBareClient client(database->path);
    FloorOfOneMessage(client);
    for (auto _ : state) {
        for (int a = 0; a < kAnalyzers; ++a) {
            FloorOfOneMessage(client);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gConversationPausesMs));
    }
    state.SetItemsProcessed(state.iterations() * kAnalyzers);
}

void BM_ManyAnalyzersFloorSerialised(benchmark::State& state)
{
    const auto otherUser = OtherUser(state);
    TBareClient client(database->path);
    FloorOfOneMessage(client);
    for (auto _ : state) {
        for (int a = 0; a < kAnalyzers; ++a) {
            FloorOfOneMessage(client);
        }
    }
    state.SetItemsProcessed(state.iterations() * kAnalyzers);
}

void RegisterBenchmarks()
{
    const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
        {"BM_OneQueryEndToEnd", BM_OneQueryEndToEnd},
        {"BM_OneQueryWithoutLinkPauses", BM_OneQueryWithoutLinkPauses},
        {"BM_OneQueryFloor", BM_OneQueryFloor},
        {"BM_ManyAnalyzersAtOnce", BM_ManyAnalyzersAtOnce},
        {"BM_ManyAnalyzersFloorSerialised", BM_ManyAnalyzersFloorSerialised},
        {"BM_ManyAnalyzersBoundWithPauses", BM_ManyAnalyzersBoundWithPauses},
    };
    for (const auto& [name, function] : benchmarks) {
        benchmark::RegisterBenchmark(name, function)
            ->ArgName("otherUser")
            ->Arg(0)
            ->Arg(1)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Unit(benchmark::kMillisecond);
    }
}

// A connection whose pauses add up their lengths instead of waiting.
class TPauseCountingContext final : public TTcpContext
{
public:
    using TTcpContext::TTcpContext;
    void Pause(int pMs) override { pausedMs += pMs; }
    std::atomic<int> pausedMs{0};
};

// The link pauses of one query conversation, in milliseconds; -1 when the
// query failed.
int ConversationPausesMs()
{
    const benchloopback::TLoopbackPair pair = benchloopback::MakeLoopbackPair();
    TAnalyzer analyzer(pair.analyzer);
    TConfigJson config;
    config.Publish(AnalyzerSettings(false));
    std::mutex dbLock;
    TConnectionHandler handler([](const QString&) {}, config, database->myDB.get(), dbLock);
    TPauseCountingContext context(pair.server, QStringLiteral("127.0.0.1"), pair.serverPeerPort);
    std::thread connection([&] {
        while (context.Connected()) {
            handler.TCPServerExecute(context);
        }
    });
    // The second conversation, as every one in a round.
    int paused = -1;
    if (analyzer.Ask()) {
        const int before = context.pausedMs.load();
        if (analyzer.Ask()) {
            paused = context.pausedMs.load() - before;
        }
    }
    context.Disconnect();
    connection.join();
    context.ReleaseData();
    database->myDB->Disconnect();
    return paused;
}

// Builds the LIS test database and learns the statements the processing runs
// for the query by asking once with debugMode on, which logs them whole.
bool SetUp(QString& pError)
{
    database = new TBenchDatabase();
    database->path = database->folder.filePath(QStringLiteral("lis.fdb"));
    database->myDB = std::make_unique<TMyDB>(
        TLisTestDatabase::EmbeddedInfo(database->path), QStringLiteral("myDB.txt"), database->folder.path());
    if (!TLisTestDatabase::Build(*database->myDB, pError)) {
        return false;
    }
    database->myDB->Disconnect();
    // Without forced writes every transaction would wait for the disk, the
    // same wait on both sides of each ratio, and the noisiest one.
    {
        TBareClient asyncWrites(database->path, true);
        asyncWrites.Attach();
    }
    std::mutex logLock;
    QString orderSql;
    QString testsSql;
    TQueryServer server(AnalyzerSettings(true), [&](const QString& pLine) {
        std::lock_guard guard(logLock);
        if (pLine.startsWith(kOrderSqlPrefix)) {
            orderSql = pLine.mid(kOrderSqlPrefix.size());
        } else if (pLine.startsWith(kTestsSqlPrefix)) {
            testsSql = pLine.mid(kTestsSqlPrefix.size());
        }
    });
    TAnalyzer analyzer(ConnectTo(server.Port()));
    if (!server.Started() || !analyzer.Ask()) {
        pError = QStringLiteral("the first query failed: ") + QString::fromUtf8(analyzer.Failure());
        return false;
    }
    std::lock_guard guard(logLock);
    if (orderSql.isEmpty() || testsSql.isEmpty()) {
        pError = QStringLiteral("the statements of the query were not logged");
        return false;
    }
    database->orderSql = TTextCodec::EncodeAnsi(orderSql);
    database->testsSql = TTextCodec::EncodeAnsi(testsSql);
    gConversationPausesMs = ConversationPausesMs();
    if (gConversationPausesMs <= 0) {
        pError = QStringLiteral("the pauses of a conversation could not be counted");
        return false;
    }
    std::printf("Link pauses of one query conversation: %d ms\n", gConversationPausesMs);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TWallClock::SetTestClock(&FixedClock);
    QString error;
    if (!SetUp(error)) {
        std::fprintf(stderr, "cannot set up: %s\n", qPrintable(error));
        return EXIT_FAILURE;
    }
    RegisterBenchmarks();
    using benchsupport::TRatio;
    std::vector<TRatio> ratios;
    const std::pair<const char*, const char*> databases[] = {
        {"/otherUser:0", "alone on the database (each detach closes it)"},
        {"/otherUser:1", "another attachment holding the database open"},
    };
    for (const auto& [args, label] : databases) {
        const std::string on = std::string(", ") + label;
        ratios.push_back({"one message end to end / floor" + on,
                          std::string("BM_OneQueryEndToEnd") + args,
                          {std::string("BM_OneQueryFloor") + args},
                          TRatio::TKind::Time});
        ratios.push_back({"one message without link pauses / floor" + on,
                          std::string("BM_OneQueryWithoutLinkPauses") + args,
                          {std::string("BM_OneQueryFloor") + args},
                          TRatio::TKind::Time});
        ratios.push_back({"32 analyzers, throughput / serialised database work" + on,
                          std::string("BM_ManyAnalyzersAtOnce") + args,
                          {std::string("BM_ManyAnalyzersFloorSerialised") + args},
                          TRatio::TKind::Throughput});
        ratios.push_back({"32 analyzers, throughput / (that work + one conversation's link pauses)" + on,
                          std::string("BM_ManyAnalyzersAtOnce") + args,
                          {std::string("BM_ManyAnalyzersBoundWithPauses") + args},
                          TRatio::TKind::Throughput});
    }
    benchsupport::RunWithRatios(argc, argv, std::move(ratios), {kAnalyzerCpuCounter, "without the analyzers' side"});
    delete database;
    return EXIT_SUCCESS;
}
