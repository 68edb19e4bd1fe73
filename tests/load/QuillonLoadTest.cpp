#include <atomic>
#include <csignal>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "LoadTestSupport.h"
#include "QtPrinters.h"
#include "query/TResultSpool.h"

// The real quillon executable, headless, under many simulated analyzers at once
// and under faults: the results folder away, the log file locked by another
// process, peers that vanish mid-frame, hold connections idle or send a line
// without end. Counts come from the environment (QUILLON_LOAD_ANALYZERS,
// QUILLON_LOAD_QUERIES, QUILLON_LOAD_RESULTS) for the load run; the defaults
// keep the suite to minutes.

namespace {

using namespace Qt::Literals::StringLiterals;
using loadtest::TQuillonUnderLoad;

int Count(const char* pName, int pDefault)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(pName, &ok);
    return ok && value >= 0 ? value : pDefault;
}

// quillon-load as a user runs it: it sets a folder up, starts Quillon, runs 64
// analyzers (flow control and plain lines, some byte by byte) and checks every
// answer, every file, the log, and the threads and descriptors afterwards.
TEST(QuillonLoadTool, AnalyzersAtOnceEverythingRight)
{
    QTemporaryDir runtime;
    QTemporaryDir folder;
    ASSERT_TRUE(runtime.isValid() && folder.isValid());
    const int analyzers = Count("QUILLON_LOAD_ANALYZERS", 64);
    const int queries = Count("QUILLON_LOAD_QUERIES", 10);
    const int results = Count("QUILLON_LOAD_RESULTS", 10);
    apptest::TProgram tool(QStringLiteral(QUILLON_LOAD_EXE),
                           {u"--start"_s,
                            u"--dir"_s,
                            folder.path(),
                            u"--port"_s,
                            QString::number(apptest::FreePort()),
                            u"--analyzers"_s,
                            QString::number(analyzers),
                            u"--queries"_s,
                            QString::number(queries),
                            u"--results"_s,
                            QString::number(results),
                            // The analyzers' time limits, as safety nets only: a
                            // loaded machine may be slow, never wrong.
                            u"--timeout-ms"_s,
                            u"600000"_s},
                           apptest::ChildEnvironment(runtime.path()));
    ASSERT_TRUE(tool.Started());
    EXPECT_EQ(tool.WaitForExit(loadtest::kPhaseLimit), 0) << tool.Out().toStdString() << tool.Err().toStdString();
    const QString out = tool.Out();
    std::cout << out.toStdString();
    const int messages = analyzers * (queries + results);
    for (const QString& line :
         {u"messages:    %1 (%2 queries, %3 results)"_s.arg(messages).arg(analyzers * queries).arg(analyzers * results),
          u"answers:     %1 right of %1 queries"_s.arg(analyzers * queries),
          u"files:       %1 right of %1 sent"_s.arg(analyzers * results),
          u"errors:      0 in the run, 0 in the files, 0 log lines"_s,
          u"lost:        0 results, 0 waiting in resultados-pendentes"_s,
          u"\nOK\n"_s}) {
        EXPECT_TRUE(out.contains(line)) << line.toStdString() << "\n" << out.toStdString();
    }
    EXPECT_EQ(tool.Err(), QString());
}

// The results folder goes away in the middle of the service (a share that is
// unmounted, a folder replaced by a file) and comes back: the messages that
// came meanwhile wait in the spool, and every result ends in the folder once,
// with its bytes, whether the spool timer or the next save delivers them.
struct TFolderFault
{
    const char* name;
    // Breaks and restores the folder; pResults is the results folder.
    std::function<bool(const QString& pResults)> breakFolder;
    std::function<bool(const QString& pResults)> restoreFolder;
};

void PrintTo(const TFolderFault& pFault, std::ostream* pOut)
{
    *pOut << pFault.name;
}

QString Parent(const QString& pFolder)
{
    return QFileInfo(pFolder).absolutePath();
}

const TFolderFault kFolderFaults[] = {
    {"ShareAway",
     [](const QString& pResults) { return QDir().rename(Parent(pResults), Parent(pResults) + u".fora"_s); },
     [](const QString& pResults) { return QDir().rename(Parent(pResults) + u".fora"_s, Parent(pResults)); }},
    {"FolderMadeAFile",
     [](const QString& pResults) {
         QFile file(pResults);
         return QDir().rename(pResults, pResults + u".fora"_s) && file.open(QIODevice::WriteOnly)
                && file.write("not a folder") > 0;
     },
     [](const QString& pResults) { return QFile::remove(pResults) && QDir().rename(pResults + u".fora"_s, pResults); }},
};

class TResultsFolderAway : public TQuillonUnderLoad, public ::testing::WithParamInterface<TFolderFault>
{};

TEST_P(TResultsFolderAway, NoResultLostEachDeliveredOnce)
{
    const TFolderFault& fault = GetParam();
    // The results folder inside a share folder: Quillon creates the results
    // folder itself when it is missing, but not the share above it.
    const QString results = folder.FilePath(u"compartilhamento/resultados"_s);
    ASSERT_TRUE(QDir().mkpath(results));
    StartQuillon([&](TConfigValues& pValues) { pValues.analyzer.directoryToResults = results; });
    const QString spool = folder.FilePath(TResultSpool::kFolderName);
    auto spooled = [&] { return int(QDir(spool).entryList(QDir::Files).size()); };

    const TLoadOptions options = Options(8, 2, 3, u"A"_s);
    const TLoadReport before = RunLoad(options);
    ExpectAllServed(before, options);
    ExpectFiles(before.sent);

    ASSERT_TRUE(fault.breakFolder(results));
    const TLoadReport away = RunLoad(Options(8, 2, 3, u"B"_s));
    // The analyzers notice nothing: every message taken, every query answered.
    ExpectAllServed(away, options);
    // Each message spooled and logged as such: the line follows its file. The
    // spool timer's attempts hide a file for a moment while it holds its claim.
    auto logged = [&] { return int(Log().count(u"[AVISO] Resultado guardado em "_s)); };
    EXPECT_TRUE(WaitFor([&] { return spooled() == int(away.sent.size()) && logged() == int(away.sent.size()); }))
        << spooled() << " in the spool and " << logged() << " logged as spooled, of " << away.sent.size() << "\n"
        << Log().left(4000).toStdString();

    // The spool timer delivers the waiting messages once the folder is back;
    // none of them waits for an analyzer's next save.
    ASSERT_TRUE(fault.restoreFolder(results));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            program->Out();
            return spooled() == 0;
        },
        120000))
        << spooled() << " still in the spool";
    const TLoadReport after = RunLoad(Options(8, 2, 3, u"C"_s));
    ExpectAllServed(after, options);
    EXPECT_EQ(spooled(), 0);
    ExpectFiles(before.sent + away.sent + after.sent);
    EXPECT_EQ(LoggedErrors(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Faults, TResultsFolderAway, ::testing::ValuesIn(kFolderFaults), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// Another process holds an flock() on quillon.txt: the lines cannot be written
// while it lasts, the analyzers are served as ever, and the first line written
// afterwards reports how many were lost.
TEST_F(TQuillonUnderLoad, LogFileLockedByAnotherProcess)
{
    StartQuillon();
    const TLoadOptions options = Options(4, 3, 3);

    // The writer puts each new content in place by rename, holding the lock
    // of the file it replaces: a lock taken on a file that was just replaced
    // holds nothing, and is taken again on the file now under the name.
    const QByteArray path = QFile::encodeName(folder.LogFile());
    int locker = -1;
    const bool locked = QTest::qWaitFor(
        [&] {
            if (locker >= 0) {
                ::close(locker);
            }
            locker = ::open(path.constData(), O_RDWR | O_CLOEXEC);
            struct stat held
            {};
            struct stat named
            {};
            return locker >= 0 && ::flock(locker, LOCK_EX) == 0 && ::fstat(locker, &held) == 0
                   && ::stat(path.constData(), &named) == 0 && held.st_dev == named.st_dev
                   && held.st_ino == named.st_ino;
        },
        60000);
    ASSERT_TRUE(locked);
    const QString whileLocked = Log();
    const TLoadReport report = RunLoad(options);
    ExpectAllServed(report, options);
    ExpectFiles(report.sent);
    EXPECT_EQ(Log(), whileLocked) << "written through another process's lock";
    ::close(locker);

    QueryOnce();
    EXPECT_TRUE(QTest::qWaitFor([&] { return LostLogLines(LogLinesSince(folder.LogFile(), started)) > 0; }, 60000))
        << Log().left(4000).toStdString();
    const QStringList reports =
        LogLinesSince(folder.LogFile(), started)
            .filter(u"\t[LOG] "_s)
            .filter(u" mensagem(ns) não gravada(s) -- arquivo em uso por outro processo. Último erro: "_s);
    EXPECT_EQ(reports.size(), 1) << reports.join(u'\n').toStdString();
    // Every line of the run was lost: more lines than messages.
    EXPECT_GT(LostLogLines(reports), options.analyzers * (options.queries + options.results))
        << Log().left(4000).toStdString();
    EXPECT_TRUE(program->Running());
    EXPECT_EQ(LoggedErrors(), QStringList());
}

// A raw connection to Quillon, closed on destruction.
class TPeer
{
public:
    explicit TPeer(int pPort)
        : fd(linktest::ConnectTo(quint16(pPort)))
    {}
    ~TPeer()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;
    bool Ok() const { return fd >= 0; }
    // Ends the connection with a reset instead of an orderly close.
    void Reset()
    {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }

    int fd;
};

// Peers that vanish in the middle of a frame or of a plain record (closed or
// reset), and 200 connections that stay open and silent: the analyzers beside
// them are served throughout, and when all are gone Quillon's threads and
// descriptors are back where they were.
TEST_F(TQuillonUnderLoad, VanishingAndIdlePeersLeaveTheOthersServed)
{
    StartQuillon();
    QueryOnce();
    const TProcessFigures baseline = Figures();
    ASSERT_TRUE(baseline.Ok());

    std::vector<std::unique_ptr<TPeer>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<TPeer>(port));
        ASSERT_TRUE(idle.back()->Ok()) << "connection " << i;
    }
    // Quillon runs a thread for each: wait until it holds them all, besides
    // its listening socket. Sockets are counted, not all descriptors, and
    // not against the first figures: the log writer holds a second file
    // for a moment during a rewrite, and the first query's connection may
    // still have been closing.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            program->Out();
            return Figures().sockets >= 200 + 1;
        },
        60000))
        << baseline.sockets << " sockets at first, " << Figures().sockets << " now";

    std::atomic<bool> stop{false};
    std::atomic<int> vanished{0};
    std::thread vanishing([&] {
        const QByteArray partial[] = {
            // After ENQ and its ACK, a frame cut after a few bytes.
            "\x02"
            "1H|\\^&|||vanishing|||||||P|1",
            // Plain records, the last one cut.
            "H|\\^&|||vanishing|||||||P|1\rP|1||VANISH\rO|1|VAN",
        };
        for (int round = 0; !stop; ++round) {
            TPeer peer(port);
            if (!peer.Ok()) {
                continue;
            }
            const bool framed = round % 2 == 0;
            if (framed) {
                linktest::SendAll(peer.fd, "\x05");
                linktest::ReadExactly(peer.fd, 1);
            }
            linktest::SendAll(peer.fd, partial[framed ? 0 : 1]);
            if (round % 4 >= 2) {
                peer.Reset();
            }
            ++vanished;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const TLoadOptions options = Options(8, 5, 5);
    const TLoadReport report = RunLoad(options);
    stop = true;
    vanishing.join();
    ExpectAllServed(report, options);
    ExpectFiles(report.sent);
    EXPECT_GT(vanished, 0);
    std::cout << vanished << " peers vanished mid-message during the run\n";
    // Nothing of what the vanished peers sent became a result file.
    EXPECT_EQ(QDir(ResultsFolder()).entryList({u"VANISH*"_s}, QDir::Files), QStringList());

    idle.clear();
    QueryOnce();
    ExpectBackTo(baseline);
    EXPECT_TRUE(program->Running());
}

}  // namespace

namespace {

// Resident memory (kB) and CPU time (clock ticks) of a process, from /proc.
struct TUsage
{
    qint64 residentKb = -1;
    qint64 cpuTicks = -1;
};

TUsage UsageOf(qint64 pPid)
{
    TUsage usage;
    for (const QByteArray& line : apptest::ReadFile(u"/proc/%1/status"_s.arg(pPid)).split('\n')) {
        if (line.startsWith("VmRSS:")) {
            usage.residentKb = line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    const QByteArray stat = apptest::ReadFile(u"/proc/%1/stat"_s.arg(pPid));
    // Fields after the command's closing parenthesis: utime and stime are 14 and 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 12) {
        usage.cpuTicks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    }
    return usage;
}

constexpr qint64 kTotal = 10 * 1024 * 1024;

// A peer that sends kTotal bytes of text without CR or LF (no ENQ: plain
// lines), as fast as Quillon takes them, on a thread of its own.
class TLineWithoutEnd
{
public:
    explicit TLineWithoutEnd(int pPort)
        : peer(pPort)
        , sender([this] { Send(); })
    {}
    ~TLineWithoutEnd()
    {
        stop = true;
        sender.join();
    }
    TLineWithoutEnd(const TLineWithoutEnd&) = delete;
    TLineWithoutEnd& operator=(const TLineWithoutEnd&) = delete;

    bool Connected() const { return peer.Ok(); }
    qint64 Sent() const { return sent; }
    // Waits, reading pProgram's output, until Quillon has taken every byte: a
    // limit, not a measurement.
    bool WaitUntilTaken(apptest::TProgram& pProgram)
    {
        const bool taken = QTest::qWaitFor(
            [&] {
                pProgram.Out();
                return sent == kTotal;
            },
            300000);
        EXPECT_TRUE(taken) << sent << " of " << kTotal << " bytes taken";
        return taken;
    }

private:
    void Send()
    {
        const QByteArray chunk(64 * 1024, 'x');
        while (peer.Ok() && !stop && sent < kTotal) {
            pollfd item{peer.fd, POLLOUT, 0};
            if (::poll(&item, 1, 100) <= 0) {
                continue;
            }
            const ssize_t count = ::send(peer.fd,
                                         chunk.constData(),
                                         size_t(std::min<qint64>(chunk.size(), kTotal - sent)),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return;
            }
            if (count > 0) {
                sent += count;
            }
        }
    }

    TPeer peer;
    std::atomic<qint64> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender;
};

// A peer sends 10 MB without a line end (no ENQ: plain lines) while the
// analyzers beside it are served; Quillon takes the bytes, and gives back its
// connection thread and descriptor when the peer leaves.
TEST_F(TQuillonUnderLoad, LineWithoutEndLeavesTheOthersServed)
{
    StartQuillon();
    QueryOnce();
    const TProcessFigures baseline = Figures();
    const TUsage first = UsageOf(program->Pid());

    {
        TLineWithoutEnd line(port);
        ASSERT_TRUE(line.Connected());
        const TLoadOptions options = Options(4, 3, 3);
        const TLoadReport report = RunLoad(options);
        ExpectAllServed(report, options);
        ExpectFiles(report.sent);
        line.WaitUntilTaken(*program);
        const TUsage last = UsageOf(program->Pid());
        std::cout << "10 MB line: " << line.Sent() << " bytes taken; Quillon's resident memory " << first.residentKb
                  << " kB -> " << last.residentKb << " kB, CPU " << (last.cpuTicks - first.cpuTicks) << " ticks of "
                  << ::sysconf(_SC_CLK_TCK) << "/s\n";
    }
    QueryOnce();
    ExpectBackTo(baseline);
    EXPECT_TRUE(program->Running());
}

// What a line without end may cost: Quillon keeps at most a bounded part of
// it, so 10 MB of it leave its memory within a few MB of where it was.
TEST_F(TQuillonUnderLoad, LineWithoutEndIsBounded)
{
    StartQuillon();
    QueryOnce();
    const TUsage first = UsageOf(program->Pid());
    TLineWithoutEnd line(port);
    ASSERT_TRUE(line.Connected());
    line.WaitUntilTaken(*program);
    // The bytes are read: after a pass over what is left, the memory stands.
    QueryOnce();
    const TUsage held = UsageOf(program->Pid());
    EXPECT_LT(held.residentKb - first.residentKb, 8 * 1024)
        << first.residentKb << " kB -> " << held.residentKb << " kB";
}

}  // namespace
