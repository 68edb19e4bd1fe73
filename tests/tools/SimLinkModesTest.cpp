/*
 * Runs the real simulator as a child process against a link runner that lives in the test process,
 * over a pseudo-terminal pair or a loopback TCP port. A link test gives the runner an opener,
 * waits in the recorded log until the link is up or refused, and then starts simulator runs one
 * after another. A query is judged by the simulator's output lines, a result by the log line and
 * the file that appears in the results folder. The option test needs no link and looks only at
 * exit codes and stderr.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "QueryTestSupport.h"
#include "SerialTestSupport.h"
#include "SimTestSupport.h"
#include "link/TConnectionHandler.h"
#include "link/TLinkRunner.h"
#include "link/TSerialPort.h"
#include "link/TTcpDialer.h"

// quillon-sim on the two links Quillon opens itself: a serial line (socat
// joins two pseudo-terminals, Quillon opens one, the simulator the other) and
// the simulator as the TCP server that Quillon connects to. Host queries are
// answered from the LIS test database and results saved, by the same
// connection handler that serves the TCP server.

namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using querytest::AnalyzerSettings;
using querytest::AnswerFixture;

// The astm2 answer in frames: the number in front is the frame's, no text.
QStringList Astm2Answer()
{
    QStringList records = AnswerFixture(u"astm2.txt"_s);
    for (QString& record : records) {
        // The loop variable is a reference, so the strip changes the list itself: "2P|1" becomes
        // "P|1", and an empty record stays empty.
        record.remove(0, 1);
    }
    return records;
}

// These go before the command word "query"; the identifiers to ask for come after it.
const QStringList kQuery = {u"--sender"_s, u"Host^2"_s, u"--encoding"_s, u"utf8"_s};

class TSimLinkModesTest : public ::testing::Test
{
protected:
    // Must run before a fixture object is built, because the initializer of handler already
    // dereferences database. gtest calls it once for the plain suite and once for the serial one,
    // and both use the same static pointer.
    static void SetUpTestSuite()
    {
        TLisTestDatabase::KeepEngineLoaded();
        database = new querytest::TQueryDatabase();
    }
    static void TearDownTestSuite()
    {
        delete database;
        database = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(database->Ok()) << database->error.toStdString();
        ASSERT_TRUE(results.isValid() && scratch.isValid());
        TConfigValues values = AnalyzerSettings(u"astm2"_s);
        values.analyzer.directoryToResults = results.path();
        config.Publish(values);
        // The lock folder is a static setting of TSerialPort, so the old value is kept for
        // TearDown to put back. It points to scratch and not to results, because the tests compare
        // the whole file list of results.
        lockFolder = TSerialPort::LockFolder();
        TSerialPort::SetLockFolder(scratch.path());
    }
    void TearDown() override
    {
        // The runner is still working when the test body ends, though the body's locals, such as
        // the socat pair, are already gone. It stops before the lock folder changes back under it.
        runner.Stop();
        TSerialPort::SetLockFolder(lockFolder);
    }

    void Start(TLinkRunner::TOpener pOpener)
    {
        TLinkRunner::TEvents events;
        events.connection = handler.Events();
        // Turns a failed opening into an ordinary log line, so a test can wait for "unavailable: "
        // plus the reason as it waits for the handler's own lines. The delay is not used.
        events.onUnavailable = [this](const QString& pReason, std::chrono::milliseconds) {
            log.Function()(u"unavailable: "_s + pReason);
        };
        QString error;
        ASSERT_TRUE(runner.Start(std::move(pOpener), TBackoff(20ms, 160ms), std::move(events), error))
            << error.toStdString();
    }

    // Writes five records (H, P, O, R, L), hence the "sent 5 records" the tests expect, and the
    // sample SMP01 gives the saved file its name. The QFile closes on return, so the text is on
    // disk before RunSim starts the reader. EXPECT is used because ASSERT cannot leave a function
    // that returns a value.
    QString WriteResultFile()
    {
        const QString message = scratch.filePath(u"message.txt"_s);
        QFile file(message);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("H|\\^&|||Analyzer^1|||||||P|1\r\nP|1||SMP01||SILVA\r\nO|1|SMP01||^^^GLU\r\n"
                   "R|1|^^^GLU|98|mg/dL\r\nL|1|N\r\n");
        return message;
    }

    std::string Log() const { return log.Lines().join(u'\n').toStdString(); }

    static querytest::TQueryDatabase* database;
    querytest::TFixedDialectClock clock;
    QTemporaryDir results;
    QTemporaryDir scratch;
    QString lockFolder;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConfigJson config;
    // Declaration order matters: log, config and dbLock are built before the handler that is given
    // them, and the runner, declared last, is destroyed first.
    TConnectionHandler handler{log.Function(), config, database->db.get(), dbLock};
    TLinkRunner runner;
};

querytest::TQueryDatabase* TSimLinkModesTest::database = nullptr;

// One row of the serial table. The name becomes part of the test name, so it must be unique and
// made of letters, digits or underscores.
struct TSerialCase
{
    const char* name;
    QStringList options;  // of the simulator
    int baudRate;
};

// gtest finds this through the argument's namespace and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const TSerialCase& pCase, std::ostream* pOut)
{
    *pOut << pCase.name;
}

class TSimOverSerial : public TSimLinkModesTest, public ::testing::WithParamInterface<TSerialCase>
{};

TEST_P(TSimOverSerial, AQueryIsAnsweredAndAResultSaved)
{
    if (!serialtest::SocatAvailable()) {
        GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
    }
    const TSerialCase& c = GetParam();
    serialtest::TSocatPair line(scratch.filePath(u"quillon-end"_s), scratch.filePath(u"analyzer-end"_s));
    QString error;
    ASSERT_TRUE(line.Start(error)) << error.toStdString();
    TLinkSettings settings;
    settings.mode = TLinkSettings::TMode::Serial;
    settings.device = line.quillonEnd;
    settings.baudRate = c.baudRate;
    // The opener copies settings because the runner keeps it beyond this body. The unnamed int is
    // the stop descriptor, which only the TCP opener passes on.
    Start([settings](int, QString& pReason) { return TSerialPort::Open(settings, pReason); });
    ASSERT_TRUE(
        log.WaitFor([&](const QStringList& pLines) { return pLines.contains(u"Nova conexão: "_s + line.quillonEnd); }));

    // The simulator gets the other end of the pair and the same baud rate that went into settings.
    const QStringList serial = {u"--serial"_s, line.analyzerEnd, u"--baud"_s, QString::number(c.baudRate)};
    const simtest::TSimRun query =
        simtest::RunSim(serial + kQuery + c.options + QStringList{u"query"_s, u"1000001"_s, u"9999999"_s});
    // RunSim gives -1 for a simulator that crashed or did not start, so this check covers those
    // cases before the output is compared.
    ASSERT_EQ(query.exitCode, 0) << simtest::Describe(query) << '\n' << Log();
    EXPECT_EQ(query.out, Astm2Answer());

    const simtest::TSimRun result = simtest::RunSim(serial + c.options + QStringList{u"result"_s, WriteResultFile()});
    ASSERT_EQ(result.exitCode, 0) << simtest::Describe(result) << '\n' << Log();
    EXPECT_EQ(result.out, QStringList{u"sent 5 records to "_s + line.analyzerEnd});
    // The simulator's exit does not prove that Quillon has finished saving, so the folder is
    // listed only after the log line.
    ASSERT_TRUE(log.WaitFor([](const QStringList& pLines) { return !pLines.filter(u"Resultado SALVO"_s).isEmpty(); }));
    EXPECT_EQ(QDir(results.path()).entryList(QDir::Files), QStringList{u"SMP01.astm"_s});
    // One connection for as long as the line is open.
    EXPECT_EQ(log.Count(u"Nova conexão: "_s + line.quillonEnd), 1);
}

// The rates include the lowest and the highest that --baud accepts, 1200 and 115200. SlowLine
// leaves out --delay-ms, so the simulator's own default applies there.
const TSerialCase kSerialCases[] = {
    {"Frames", {}, 9600},
    {"ByteByByte", {u"--byte-by-byte"_s, u"--delay-ms"_s, u"0"_s}, 115200},
    {"SlowLine", {u"--byte-by-byte"_s}, 1200},
};

INSTANTIATE_TEST_SUITE_P(Table, TSimOverSerial, ::testing::ValuesIn(kSerialCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// A port that nothing listens on now.
quint16 FreePort()
{
    // Binding with port 0 lets the kernel choose, and getsockname reads the choice back. If a call
    // fails the port stays 0, which the caller checks for.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST_F(TSimLinkModesTest, TheSimulatorListensAndQuillonConnects)
{
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    // Quillon first: refused until the simulator listens.
    Start([port](int pStopFd, QString& pReason) {
        return TTcpDialer::Connect(u"127.0.0.1"_s, port, pStopFd, pReason, 5000);
    });
    // This line proves that Quillon has already dialled and been turned away, so the runs below
    // depend on its trying again.
    ASSERT_TRUE(
        log.WaitFor([](const QStringList& pLines) { return pLines.contains(u"unavailable: conexão recusada"_s); }));
    const QStringList listen = {u"--listen"_s, QString::number(port), u"--timeout-ms"_s, u"30000"_s};
    // Each pass is a new simulator process that listens on the same port, so Quillon has to
    // connect anew each time.
    for (const QStringList& options : {QStringList{}, QStringList{u"--byte-by-byte"_s}}) {
        SCOPED_TRACE(options.join(u' ').toStdString());
        const simtest::TSimRun query =
            simtest::RunSim(listen + kQuery + options + QStringList{u"query"_s, u"1000001"_s, u"9999999"_s});
        ASSERT_EQ(query.exitCode, 0) << simtest::Describe(query) << '\n' << Log();
        EXPECT_EQ(query.out, Astm2Answer());
    }
    // The third run after the two queries, which is why at least three connections are expected at
    // the end. There may be more, so the count is a lower bound.
    const simtest::TSimRun result = simtest::RunSim(listen + QStringList{u"result"_s, WriteResultFile()});
    ASSERT_EQ(result.exitCode, 0) << simtest::Describe(result) << '\n' << Log();
    EXPECT_EQ(result.out, QStringList{u"sent 5 records to the host connected to 127.0.0.1:%1"_s.arg(port)});
    ASSERT_TRUE(log.WaitFor([](const QStringList& pLines) { return !pLines.filter(u"Resultado SALVO"_s).isEmpty(); }));
    EXPECT_EQ(QDir(results.path()).entryList(QDir::Files), QStringList{u"SMP01.astm"_s});
    // The simulator ends its side after each command; Quillon connects again.
    EXPECT_GE(log.Lines().filter(u"Nova conexão: 127.0.0.1:%1"_s.arg(port)).size(), 3);
}

TEST(TSimLinkOptionsTest, BadLinkOptionsAreRefused)
{
    // Values lie just outside what is allowed, such as 0 and 65536 for a range of 1 to 65535. The
    // serial rows name /dev/null so that a device is given and the other option is what gets
    // refused.
    const struct
    {
        QStringList arguments;
        QString error;
    } rows[] = {
        {{u"--listen"_s, u"0"_s}, u"quillon-sim: --listen wants a number from 1 to 65535"_s},
        {{u"--listen"_s, u"65536"_s}, u"quillon-sim: --listen wants a number from 1 to 65535"_s},
        {{u"--serial"_s, u"/dev/null"_s, u"--baud"_s, u"9601"_s},
         u"quillon-sim: --baud wants 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200"_s},
        {{u"--serial"_s, u"/dev/null"_s, u"--baud"_s, u"230400"_s},
         u"quillon-sim: --baud wants 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200"_s},
        {{u"--serial"_s, u"/dev/null"_s, u"--data-bits"_s, u"6"_s}, u"quillon-sim: --data-bits wants 7 or 8"_s},
        {{u"--serial"_s, u"/dev/null"_s, u"--parity"_s, u"mark"_s}, u"quillon-sim: --parity wants none, even or odd"_s},
        {{u"--serial"_s, u"/dev/null"_s, u"--stop-bits"_s, u"3"_s}, u"quillon-sim: --stop-bits wants 1 or 2"_s},
        {{u"--serial"_s, u"/dev/null"_s, u"--listen"_s, u"5100"_s},
         u"quillon-sim: --serial and --listen exclude each other"_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.join(u' ').toStdString());
        // The command itself is complete, which leaves the link options as the only reason to
        // refuse.
        const simtest::TSimRun run = simtest::RunSim(row.arguments + QStringList{u"query"_s, u"1"_s});
        EXPECT_EQ(run.exitCode, 1) << simtest::Describe(run);
        // Compares the whole of stderr, so an extra message fails too; trimmed only drops the line
        // end.
        EXPECT_EQ(run.err.trimmed(), row.error);
    }
    // A file is no serial line; a missing device cannot be opened.
    const simtest::TSimRun missing = simtest::RunSim({u"--serial"_s, u"/nonexistent/ttyUSB0"_s, u"query"_s, u"1"_s});
    // Exit code 2 sets a link that cannot be opened apart from a refused option, which gives 1.
    EXPECT_EQ(missing.exitCode, 2) << simtest::Describe(missing);
    EXPECT_TRUE(missing.err.contains(u"cannot open /nonexistent/ttyUSB0"_s)) << simtest::Describe(missing);
}

}  // namespace
