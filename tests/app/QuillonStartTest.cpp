/*
 * Runs the built executable as a child process and judges it from outside, by its exit code, its
 * output, its files, the locks it holds and the connections it accepts. The fixture gives the
 * processes of one test a common runtime folder, so copies in different install folders meet at
 * the same lock files. The usual path is to write a configuration, start the program, wait for a
 * line that shows it is ready, act on it, signal it, and then read the exit code and the log. The
 * child starts at its own pace, so connecting or signalling before that line would be a race.
 */
#include <csignal>
#include <cstring>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "ProcessTestSupport.h"
#include "QtPrinters.h"
#include "SerialTestSupport.h"
#include "config/TConfigJson.h"

// The quillon executable started as a process, in a folder of its own: what
// the program start writes, the single-instance rule in both modes, start
// errors, and the headless service serving the demonstration database.

namespace {

using namespace Qt::Literals::StringLiterals;
using apptest::TInstallFolder;
using apptest::TProgram;

// The window and the headless mode are both held to this exact text as the first line of standard
// error.
const QString kAlreadyRunning = u"Este programa ja esta em execusao!"_s;

// For poll and qWaitFor, which take an int. The function of the same name in
// ProcessTestSupport.cpp is local to that file.
int Milliseconds(std::chrono::milliseconds pDuration)
{
    return static_cast<int>(pDuration.count());
}

// quillon --headless with standard output and standard error on pipes this
// test holds itself, so that it can close their read ends while the service
// runs (QProcess keeps reading its own).
class TPipedHeadless
{
public:
    // Builds the two pipes, starts the child with their write ends as its outputs, and opens a
    // descriptor for the process itself. A failing step is recorded and leaves pid or pidFd
    // negative, which Started() reports.
    TPipedHeadless(const TInstallFolder& pFolder, const QProcessEnvironment& pEnvironment)
    {
        // O_CLOEXEC keeps the pipe's own descriptors out of the child; only the duplicates made by
        // adddup2 survive the exec. A child that inherited the read ends would be a reader of its
        // own output, and closing them in the test would break nothing.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // Held in a variable because arguments points into its bytes until the spawn is done.
        const QByteArray program = QFile::encodeName(pFolder.Executable());
        char headless[] = "--headless";
        char* const arguments[] = {const_cast<char*>(program.constData()), headless, nullptr};
        // variables owns the text and environment only points into it, so both have to live until
        // posix_spawn returns.
        QList<QByteArray> variables;
        for (const QString& variable : pEnvironment.toStringList()) {
            variables.append(variable.toLocal8Bit());
        }
        std::vector<char*> environment;
        for (QByteArray& variable : variables) {
            environment.push_back(variable.data());
        }
        // posix_spawn finds the end of the list by this null pointer.
        environment.push_back(nullptr);
        // The error number is the return value, not errno, hence strerror(spawned) below.
        const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, arguments, environment.data());
        // The write ends are closed next, as the child has its own duplicates. Were they left open
        // here, reading would not meet the end of the output after the child is gone.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out[1] = err[1] = -1;
        if (spawned != 0) {
            ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
            // The value of pid is unspecified after a failed spawn; -1 keeps the destructor from
            // signalling some other process.
            pid = -1;
            return;
        }
        // This descriptor becomes readable when the process ends, so poll can wait for the end
        // with a deadline, which waitpid does not offer. The child has not been reaped yet, so its
        // number cannot have passed to another process.
        pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        EXPECT_GE(pidFd, 0) << "pidfd_open: " << std::strerror(errno);
    }
    ~TPipedHeadless()
    {
        // Ends a child that a failed test left behind. After reaping, the number may belong to
        // another process, so reaped rules out both the signal and the second wait.
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // Read ends closed during the test are -1 by now and are passed over.
        for (const int fd : {out[0], err[0], pidFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    TPipedHeadless(const TPipedHeadless&) = delete;
    TPipedHeadless& operator=(const TPipedHeadless&) = delete;

    // Both are required: without pidFd, WaitForExit has nothing to wait on.
    bool Started() const { return pid > 0 && pidFd >= 0; }
    // Reads standard output up to its first line end; the line, or what came
    // before the end of the output or the deadline.
    QString FirstLine()
    {
        QByteArray bytes;
        const auto deadline = std::chrono::steady_clock::now() + apptest::kDeadline;
        while (!bytes.contains('\n') && std::chrono::steady_clock::now() < deadline) {
            pollfd item{out[0], POLLIN, 0};
            // The slices of 100 ms bring the loop back to its deadline check when the service
            // writes nothing.
            if (poll(&item, 1, 100) <= 0) {
                continue;
            }
            char buffer[256];
            // A read may take in more than the first line. The surplus is dropped, so a second
            // call would not start at the second line.
            const ssize_t count = ::read(out[0], buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            bytes.append(buffer, count);
        }
        return QString::fromUtf8(bytes.left(bytes.indexOf('\n')));
    }
    // The test holds the only read end, so once it is closed the child's next write to this output
    // fails with EPIPE or raises SIGPIPE. That is the situation the service has to outlive.
    void CloseOut() { CloseReadEnd(out[0]); }
    void CloseErr() { CloseReadEnd(err[0]); }
    void Signal(int pSignal) const { ::kill(pid, pSignal); }
    // The exit code, or -1 (and a test failure) when the process did not end
    // by itself by the deadline.
    int WaitForExit()
    {
        pollfd item{pidFd, POLLIN, 0};
        // Covers the timeout (0) and an error (-1). The child is not reaped in either case and is
        // left to the destructor.
        if (poll(&item, 1, Milliseconds(apptest::kDeadline)) != 1) {
            ADD_FAILURE() << "quillon did not end";
            return -1;
        }
        int status = 0;
        // Set before the status is judged: a process killed by a signal has been reaped too, and
        // its number must not be used again.
        reaped = waitpid(pid, &status, 0) == pid;
        if (!reaped || !WIFEXITED(status)) {
            ADD_FAILURE() << "quillon did not end normally: "
                          << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "not reaped");
            return -1;
        }
        return WEXITSTATUS(status);
    }

private:
    // Works on the member itself, so the -1 stays there. Otherwise the destructor would close the
    // same number again, which by then may stand for another open file.
    static void CloseReadEnd(int& pFd)
    {
        ::close(pFd);
        pFd = -1;
    }

    // In each pair, index 0 is the end the test reads and index 1 the end the child writes.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    pid_t pid = -1;
    int pidFd = -1;
    // Once true, pid must be neither signalled nor waited for.
    bool reaped = false;
};

// A folder for the single-instance lock files, shared by the copies of one test.
class TQuillonStart : public ::testing::Test
{
protected:
    // New for each test. As a fixture member it outlives the programs held by the test body, so
    // they have ended before the folder is removed.
    QTemporaryDir runtime;

    QProcessEnvironment Environment(bool pWindow = false) const
    {
        return apptest::ChildEnvironment(runtime.path(), pWindow);
    }
    // The name is made of the executable's name and the port, QuillonMutex_quillon_6000 for port
    // 6000. The install folder is not part of it, which is why copies in two folders exclude each
    // other.
    QString LockFile(int pPort) const { return runtime.filePath(u"QuillonMutex_quillon_%1"_s.arg(pPort)); }

    std::unique_ptr<TProgram> Start(const TInstallFolder& pFolder, bool pWindow, const QStringList& pArguments = {})
    {
        // Held by pointer because TProgram can be neither copied nor moved. When the pointer goes,
        // a program still running is killed.
        return std::make_unique<TProgram>(pFolder.Executable(), pArguments, Environment(pWindow));
    }
    std::unique_ptr<TProgram> StartHeadless(const TInstallFolder& pFolder)
    {
        return Start(pFolder, false, {u"--headless"_s});
    }
    // Waits until pProgram holds the lock of pPort.
    bool WaitForLock(TProgram& pProgram, int pPort)
    {
        // The lock has to belong to this process; one held by another copy on the same file does
        // not count.
        const bool held = QTest::qWaitFor([&] { return apptest::HoldsFlock(pProgram.Pid(), LockFile(pPort)); },
                                          int(std::chrono::milliseconds(apptest::kDeadline).count()));
        EXPECT_TRUE(held) << "no lock on " << LockFile(pPort).toStdString() << "\n" << pProgram.Err().toStdString();
        return held;
    }
};

// The window on the offscreen platform: the first start writes its files; a
// copy of the same name in another folder, with the same port, shows the
// message (which closes by itself) and leaves; a copy with another port runs.
TEST_F(TQuillonStart, WindowModeOneCopyPerExecutableNameAndPort)
{
    TInstallFolder first;
    TInstallFolder second;
    TInstallFolder third;
    ASSERT_TRUE(first.Ok() && second.Ok() && third.Ok());

    // No configuration is written for this copy, so it starts on the defaults, and port 6000 in
    // the lock and in the new file is the default port.
    const auto running = Start(first, true);
    ASSERT_TRUE(running->Started());
    ASSERT_TRUE(WaitForLock(*running, 6000));
    EXPECT_TRUE(QFileInfo(first.FilePath(u"logs"_s)).isDir());
    const QByteArray config = apptest::ReadFile(first.ConfigFile());
    EXPECT_TRUE(config.contains("\"port\": 6000")) << config.toStdString();
    EXPECT_TRUE(config.contains("\"adminPassword\": \"\"")) << "no built-in password: " << config.toStdString();

    // Also without a configuration, so it arrives at port 6000 and at the lock file the first copy
    // holds.
    const auto copy = Start(second, true);
    EXPECT_EQ(copy->WaitForExit(), 0);
    // Only the first line is compared, so other text after it on standard error does not matter.
    EXPECT_EQ(copy->Err().section(u'\n', 0, 0), kAlreadyRunning) << copy->Err().toStdString();
    // The refused copy must have left the first one as it was: still running, its configuration
    // unchanged, the lock still its own.
    EXPECT_TRUE(running->Running());
    EXPECT_EQ(apptest::ReadFile(first.ConfigFile()), config);
    EXPECT_TRUE(apptest::HoldsFlock(running->Pid(), LockFile(6000)));

    // Written before the start. Port 6001 leads to a different lock file, so both copies can run
    // side by side.
    third.WriteConfig([](TConfigValues& pValues) { pValues.tcpServer.port = 6001; });
    const auto otherPort = Start(third, true);
    EXPECT_TRUE(WaitForLock(*otherPort, 6001));
    EXPECT_TRUE(otherPort->Running());
    EXPECT_TRUE(running->Running());
}

// Headless: the second copy says so on standard error and leaves the first
// serving; SIGINT stops the first like SIGTERM.
TEST_F(TQuillonStart, HeadlessSecondCopyLeavesTheFirstRunning)
{
    TInstallFolder first;
    TInstallFolder second;
    ASSERT_TRUE(first.Ok() && second.Ok());
    const int port = apptest::FreePort();
    // The same port in both folders is what makes the copies compete for one lock.
    for (const TInstallFolder* folder : {&first, &second}) {
        folder->WriteConfig([port](TConfigValues& pValues) { pValues.tcpServer.port = port; });
    }

    const auto running = StartHeadless(first);
    // The second copy is started only after this line. If both started together, either could win
    // the lock.
    ASSERT_TRUE(running->WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));
    const QByteArray config = apptest::ReadFile(first.ConfigFile());

    const auto copy = StartHeadless(second);
    EXPECT_EQ(copy->WaitForExit(), 0);
    EXPECT_EQ(copy->Err().section(u'\n', 0, 0), kAlreadyRunning) << copy->Err().toStdString();
    // The refused copy leaves before it writes to standard output or creates a log file.
    EXPECT_EQ(copy->Out(), QString());
    EXPECT_FALSE(QFileInfo::exists(second.LogFile()));

    EXPECT_TRUE(running->Running());
    EXPECT_EQ(apptest::ReadFile(first.ConfigFile()), config);
    // A running process alone does not show that it serves, so a connection is made as well.
    const int analyzer = linktest::ConnectTo(quint16(port));
    EXPECT_GE(analyzer, 0);
    if (analyzer >= 0) {
        close(analyzer);
    }

    running->Signal(SIGINT);
    EXPECT_EQ(running->WaitForExit(), 0);
    EXPECT_TRUE(running->Out().contains(u"[INFO] SIGINT recebido: parando o servidor."_s))
        << running->Out().toStdString();
}

// Every signal that ends the service ends it the same way: its name in the log
// line, the server stopped, exit code 0.
TEST_F(TQuillonStart, HeadlessEndsOnEachTerminationSignal)
{
    struct TRow
    {
        const char* name;
        int signal;
        QString line;
    };
    const TRow rows[] = {
        {.name = "SIGTERM", .signal = SIGTERM, .line = u"[INFO] SIGTERM recebido: parando o servidor."_s},
        {.name = "SIGINT", .signal = SIGINT, .line = u"[INFO] SIGINT recebido: parando o servidor."_s},
        {.name = "SIGHUP", .signal = SIGHUP, .line = u"[INFO] SIGHUP recebido: parando o servidor."_s},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each signal, so that the log read below holds a single run.
        TInstallFolder folder;
        ASSERT_TRUE(folder.Ok());
        const int port = apptest::FreePort();
        folder.WriteConfig([port](TConfigValues& pValues) { pValues.tcpServer.port = port; });
        const auto program = StartHeadless(folder);
        ASSERT_TRUE(program->WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));
        program->Signal(row.signal);
        EXPECT_EQ(program->WaitForExit(), 0);
        EXPECT_TRUE(program->Out().contains(row.line)) << program->Out().toStdString();
        // Read after the exit, when the service can add nothing more.
        const QString log = apptest::ReadLog(folder.LogFile());
        EXPECT_TRUE(log.contains(u"\t"_s + row.line)) << log.toStdString();
        // Splitting at the line feed leaves the carriage return of the CRLF line end, hence the \r
        // in the expected text.
        EXPECT_TRUE(log.section(u'\n', 0, 0).endsWith(u"[INFO] Servidor parado.\r"_s)) << log.toStdString();
    }
}

// The readers of standard output or standard error go away while the service
// runs: it goes on serving, with every line in the log file, and SIGTERM still
// ends it with exit code 0.
TEST_F(TQuillonStart, HeadlessOutlivesTheReadersOfItsOutput)
{
    struct TRow
    {
        const char* name;
        bool readFirstLine;
        bool closeErr;
    };
    const TRow rows[] = {
        {.name = "standard output closed after its first line", .readFirstLine = true, .closeErr = false},
        {.name = "both closed before anything was written", .readFirstLine = false, .closeErr = true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TInstallFolder folder;
        ASSERT_TRUE(folder.Ok());
        const int port = apptest::FreePort();
        const QString results = folder.FilePath(u"resultados"_s);
        folder.WriteConfig([&](TConfigValues& pValues) {
            pValues.tcpServer.port = port;
            // Set so that the path in the log line expected below is known.
            pValues.analyzer.directoryToResults = results;
        });
        TPipedHeadless program(folder, Environment());
        ASSERT_TRUE(program.Started());
        // Closed straight after the start, without waiting for any output.
        if (row.closeErr) {
            program.CloseErr();
        }
        if (row.readFirstLine) {
            // The database of the default configuration cannot be reached: the
            // first line says so, the server's lines come after.
            EXPECT_TRUE(program.FirstLine().startsWith(u"[ERRO] "_s));
        }
        // Has to come after FirstLine, which reads from the same descriptor.
        program.CloseOut();

        // The log file alone says when the server listens.
        const auto logHolds = [&folder](const QString& pLine) {
            // ReadLog gives an empty text while the file is missing, so polling can begin before
            // the service has created it.
            const bool found = QTest::qWaitFor([&] { return apptest::ReadLog(folder.LogFile()).contains(pLine); },
                                               Milliseconds(apptest::kDeadline));
            EXPECT_TRUE(found) << pLine.toStdString() << "\n" << apptest::ReadLog(folder.LogFile()).toStdString();
            return found;
        };
        ASSERT_TRUE(logHolds(u"\t[OK] Servidor ativo na porta %1"_s.arg(port)));
        const int analyzer = linktest::ConnectTo(quint16(port));
        ASSERT_GE(analyzer, 0);
        // join puts a CR between the records and the one added closes the last. Without it the
        // terminator record would stay incomplete.
        linktest::SendAll(analyzer, apptest::PlainResult("3000001").join('\r') + '\r');
        EXPECT_TRUE(logHolds(u"\t*** Resultado SALVO: %1/3000001.astm (5 linhas)"_s.arg(results)));

        // The analyzer's connection is still open at this point, so the service has to stop with a
        // peer connected.
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitForExit(), 0);
        close(analyzer);
        const QString log = apptest::ReadLog(folder.LogFile());
        for (const QString& line :
             {u"\t[INFO] SIGTERM recebido: parando o servidor."_s, u"\t[INFO] Servidor parado."_s}) {
            EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.toStdString();
        }
    }
}

// Start errors: exit code 1 with the reason on standard error, no server.
TEST_F(TQuillonStart, HeadlessStartErrors)
{
    {
        SCOPED_TRACE("broken configuration");
        TInstallFolder folder;
        ASSERT_TRUE(folder.Ok());
        QFile file(folder.ConfigFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // JSON that breaks off where the value should begin, so it cannot be parsed.
        file.write("{ \"adminPassword\": ");
        file.close();
        const auto program = StartHeadless(folder);
        EXPECT_EQ(program->WaitForExit(), 1);
        EXPECT_TRUE(program->Err().contains(folder.ConfigFile())) << program->Err().toStdString();
        // The file must still be there byte for byte: a service that replaced it with defaults
        // would destroy settings that may need only a small correction.
        EXPECT_EQ(apptest::ReadFile(folder.ConfigFile()), "{ \"adminPassword\": ");
    }
    {
        SCOPED_TRACE("port already taken");
        TInstallFolder folder;
        ASSERT_TRUE(folder.Ok());
        // The port stays 0 in the address, so the system picks a free one at bind, and getsockname
        // tells which. The socket is kept open until the program has ended, so the port is taken
        // during its whole start.
        const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(taken, 1), 0);
        ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int port = ntohs(address.sin_port);
        folder.WriteConfig([port](TConfigValues& pValues) { pValues.tcpServer.port = port; });
        const auto program = StartHeadless(folder);
        EXPECT_EQ(program->WaitForExit(), 1);
        EXPECT_TRUE(program->Err().contains(u"Ops! Houve um problema ao ativar o servidor."_s))
            << program->Err().toStdString();
        // The reason goes to the log file as well as to standard error.
        EXPECT_TRUE(apptest::ReadLog(folder.LogFile()).contains(u"[ERRO] -> ActiveSocket(): "_s));
        close(taken);
    }
}

TEST_F(TQuillonStart, CommandLine)
{
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    // Command line errors give 2, apart from the 1 of a start that failed.
    const apptest::TRunResult unknown = apptest::Run(folder.Executable(), {u"--porta=1"_s}, Environment());
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.contains(u"porta"_s)) << unknown.err.toStdString();
    // The option is valid here; the argument after it is what gets refused.
    const apptest::TRunResult extra = apptest::Run(folder.Executable(), {u"--headless"_s, u"x"_s}, Environment());
    EXPECT_EQ(extra.exitCode, 2);
    const apptest::TRunResult version = apptest::Run(folder.Executable(), {u"--version"_s}, Environment());
    EXPECT_EQ(version.exitCode, 0);
    // QUILLON_VERSION is a string literal that the compiler joins to the text before it. trimmed()
    // drops the line end.
    EXPECT_EQ(version.out.trimmed(), u"quillon " QUILLON_VERSION ""_s);
    // Qt's own options pass; one without its value is refused as an unknown one is.
    const apptest::TRunResult qt = apptest::Run(
        folder.Executable(), {u"-platform"_s, u"offscreen"_s, u"-style=Fusion"_s, u"--version"_s}, Environment());
    // --version comes last, so code 0 also shows that the options before it were accepted along
    // the way.
    EXPECT_EQ(qt.exitCode, 0) << qt.err.toStdString();
    const apptest::TRunResult noValue = apptest::Run(folder.Executable(), {u"-platform"_s}, Environment());
    EXPECT_EQ(noValue.exitCode, 2);
    EXPECT_TRUE(noValue.err.contains(u"-platform"_s)) << noValue.err.toStdString();
    const apptest::TRunResult help = apptest::Run(folder.Executable(), {u"--help"_s}, Environment());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains(u"--headless"_s));
    // None of them is a start: nothing is written beside the executable.
    EXPECT_FALSE(QFileInfo::exists(folder.ConfigFile()));
}

// Without a display and without --headless the service runs headless.
TEST_F(TQuillonStart, HeadlessWithoutADisplay)
{
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    const int port = apptest::FreePort();
    folder.WriteConfig([port](TConfigValues& pValues) { pValues.tcpServer.port = port; });
    // Environment(false) has taken out DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, and no
    // argument is passed, so the program has to choose the mode itself.
    const auto program = Start(folder, false);
    ASSERT_TRUE(program->WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));
    // The configured database cannot be reached: the attempt is logged and retried.
    EXPECT_TRUE(program->Out().contains(u"[INFO] Nova tentativa em 30 segundos."_s));
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitForExit(), 0);
    // The log file must hold the same news as standard output in this mode too.
    const QString log = apptest::ReadLog(folder.LogFile());
    EXPECT_TRUE(log.contains(u"\t[OK] Servidor ativo na porta %1"_s.arg(port))) << log.toStdString();
    EXPECT_TRUE(log.contains(u"\t[INFO] Servidor parado."_s)) << log.toStdString();
}

// The soft descriptor limit the program inherits is raised to the hard one,
// so its own connection limit, not the system's, is what peers meet.
TEST_F(TQuillonStart, RaisesTheSoftDescriptorLimitToTheHardOne)
{
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    const int port = apptest::FreePort();
    folder.WriteConfig([port](TConfigValues& pValues) { pValues.tcpServer.port = port; });
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With a hard limit of 256 or less, the lowered soft limit could not be told from a raised
    // one.
    ASSERT_GT(saved.rlim_max, rlim_t(256)) << "the hard limit leaves nothing to raise";
    rlimit lowered = saved;
    lowered.rlim_cur = 256;
    // A child inherits the limits of its parent, so the test lowers its own for the moment of the
    // start.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto program = StartHeadless(folder);
    // The child has started when StartHeadless returns and keeps the 256 it inherited. Restoring
    // comes before the next ASSERT_, which could leave the test and hand the low limit to the
    // tests after it.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(program->WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));

    QFile limits(u"/proc/%1/limits"_s.arg(program->Pid()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(limits.readAll());
    // The limits file shows an infinite limit as a word, not as a number.
    const QString hard = saved.rlim_max == RLIM_INFINITY ? u"unlimited"_s : QString::number(saved.rlim_max);
    // The line splits into six fields, with the soft limit fourth and the hard one fifth. Had the
    // program not raised it, the fourth would be 256. If the line is missing, value(0) gives an
    // empty text and the comparison fails without an index error.
    const QStringList line = text.split(u'\n').filter(u"Max open files"_s).value(0).split(u' ', Qt::SkipEmptyParts);
    EXPECT_EQ(line, (QStringList{u"Max"_s, u"open"_s, u"files"_s, hard, hard, u"files"_s})) << text.toStdString();
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitForExit(), 0);
}

// The demonstration database: a host query answered from it, a result file
// saved, and SIGTERM closing the open connection and ending with code 0.
TEST_F(TQuillonStart, HeadlessServesTheDemoDatabase)
{
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    const int port = apptest::FreePort();
    // The demo program gets the port and prepares this folder, so no WriteConfig follows; the
    // service starts on what it finds there.
    ASSERT_TRUE(folder.RunDemo(port));

    const auto program = StartHeadless(folder);
    ASSERT_TRUE(program->WaitForOut(u"[OK] Conectado ao banco de dados."_s));
    // The output is kept from the start, so this wait also succeeds when the line was printed
    // during the one before.
    ASSERT_TRUE(program->WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));

    const int analyzer = linktest::ConnectTo(quint16(port));
    ASSERT_GE(analyzer, 0);
    const QStringList answer = apptest::AskPlain(analyzer, apptest::PlainQuery("1000001\\1000004"));
    // Of the six lines, 1 and 2 are the patient and the order of sample 1000001, 3 is the bare
    // patient record for 1000004, which the database does not have, and 5 is the terminator.
    ASSERT_EQ(answer.size(), 6) << answer.join(u'\n').toStdString();
    EXPECT_TRUE(answer.at(1).startsWith(u"P|1|||1000001|^MARIA JOSE DA CONCEI||19720814|F|"_s))
        << answer.at(1).toStdString();
    EXPECT_TRUE(answer.at(2).contains(u"|CREA^^^^GLU|"_s)) << answer.at(2).toStdString();
    EXPECT_EQ(answer.at(3), u"P|2"_s);

    linktest::SendAll(analyzer, apptest::PlainResult("1000001").join('\r') + '\r');
    ASSERT_TRUE(program->WaitForOut(u"*** Resultado SALVO: "_s));
    const QByteArray saved = apptest::ReadFile(folder.FilePath(u"resultados/1000001.astm"_s));
    // The records arrive closed by CR and are saved closed by CRLF; the content is otherwise the
    // same.
    EXPECT_EQ(saved, apptest::PlainResult("1000001").join("\r\n") + "\r\n");

    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitForExit(), 0);
    // The connection was closed by the stop: the analyzer reads its end.
    pollfd item{analyzer, POLLIN, 0};
    // No waiting time is needed: the process has ended, so the close must have reached this socket
    // already. recv then gives 0 for an orderly close, where a reset would give -1.
    ASSERT_EQ(poll(&item, 1, 0), 1);
    char byte = 0;
    EXPECT_EQ(recv(analyzer, &byte, 1, 0), 0);
    close(analyzer);

    const QString log = apptest::ReadLog(folder.LogFile());
    for (const QString& line : {u"\tASTM : Pedido encontrado: 1000001"_s,
                                u"\tASTM : Pedido 1000004 não encontrado"_s,
                                u"\t[INFO] SIGTERM recebido: parando o servidor."_s,
                                u"\tConexão encerrada: "_s,
                                u"\t[INFO] Servidor parado."_s}) {
        EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.toStdString();
    }
    // Newest line first: the stop is the last thing logged.
    EXPECT_TRUE(log.section(u'\n', 0, 0).endsWith(u"[INFO] Servidor parado.\r"_s)) << log.toStdString();
}

// The headless service on a serial line: started and stopped as the server,
// a result taken from the line; the line away and back is opened again.
TEST_F(TQuillonStart, HeadlessServesASerialLine)
{
    if (!serialtest::SocatAvailable()) {
        GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
    }
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    // Provides the database and a configuration to build on. The port is only required by the
    // call; this test talks over the serial line.
    ASSERT_TRUE(folder.RunDemo(apptest::FreePort()));
    auto line =
        std::make_unique<serialtest::TSocatPair>(folder.FilePath(u"ttyQuillon"_s), folder.FilePath(u"ttyAnalyzer"_s));
    QString error;
    // The pair has to exist before the service starts, or its first attempt to open the device
    // would find nothing.
    ASSERT_TRUE(line->Start(error)) << error.toStdString();
    {
        // WriteConfig would remove the file and with it the settings the demo program made, so the
        // existing file is loaded and only the link is changed.
        TConfigJson config(folder.ConfigFile());
        TConfigValues values = *config.Snapshot();
        values.link.mode = TLinkSettings::TMode::Serial;
        values.link.device = line->quillonEnd;
        values.link.baudRate = 19200;
        // One second keeps the reconnection below short, and it is the "1 s" in the expected
        // message.
        values.link.reconnectSeconds = 1;
        config.Publish(values);
        config.Save();
    }
    const auto program = StartHeadless(folder);
    ASSERT_TRUE(program->WaitForOut(u"[OK] Porta serial %1 aberta (19200 8N1)"_s.arg(line->quillonEnd)));
    int analyzer = serialtest::OpenAnalyzerEnd(line->analyzerEnd);
    ASSERT_GE(analyzer, 0);
    serialtest::TtySend(analyzer, apptest::PlainResult("1000001").join('\r') + '\r', true);
    ASSERT_TRUE(program->WaitForOut(u"*** Resultado SALVO: "_s));
    EXPECT_EQ(apptest::ReadFile(folder.FilePath(u"resultados/1000001.astm"_s)),
              apptest::PlainResult("1000001").join("\r\n") + "\r\n");

    close(analyzer);
    // Takes the device away while the service has it open, which it must report as a lost
    // connection and not as a reason to end.
    line->Kill();
    ASSERT_TRUE(program->WaitForOut(
        u"[ERRO] Porta serial %1 indisponível: conexão perdida. Nova tentativa em 1 s."_s.arg(line->quillonEnd)));
    // The same two names as before, so the device path in the running service's configuration is
    // valid again.
    line =
        std::make_unique<serialtest::TSocatPair>(folder.FilePath(u"ttyQuillon"_s), folder.FilePath(u"ttyAnalyzer"_s));
    ASSERT_TRUE(line->Start(error)) << error.toStdString();
    const QString opened = u"[OK] Porta serial %1 aberta (19200 8N1)"_s.arg(line->quillonEnd);
    // WaitForOut would not do: the line of the first opening is still in the output and would
    // match at once. The second occurrence is the reopening.
    ASSERT_TRUE(QTest::qWaitFor([&] { return program->Out().count(opened) >= 2; },
                                int(std::chrono::milliseconds(apptest::kDeadline).count())))
        << program->Out().toStdString();
    // The earlier descriptor belonged to the pair that was killed, so the new one has to be
    // opened.
    analyzer = serialtest::OpenAnalyzerEnd(line->analyzerEnd);
    ASSERT_GE(analyzer, 0);
    const QStringList answer = [&] {
        serialtest::TtySend(analyzer, apptest::PlainQuery("1000001").join('\r') + '\r');
        QStringList records;
        // Ends at the terminator record. The limit of 16 records and HasFailure() stop the loop
        // when that record does not come.
        while (!records.contains(u"L|1|N"_s) && records.size() < 16 && !HasFailure()) {
            records.append(QString::fromLatin1(serialtest::TtyReadUntil(analyzer, '\r')).trimmed());
        }
        return records;
    }();
    ASSERT_FALSE(answer.isEmpty());
    EXPECT_TRUE(answer.at(1).startsWith(u"P|1|||1000001|"_s)) << answer.join(u'\n').toStdString();
    close(analyzer);

    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitForExit(), 0);
    EXPECT_TRUE(program->Out().contains(u"[INFO] Servidor parado."_s));
}

// A result message sent again after a restart is known from the result files
// the last run wrote in the last ten minutes; an older file is not looked at.
TEST_F(TQuillonStart, HeadlessRestartKnowsTheResultsOfTheLastTenMinutes)
{
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    const int port = apptest::FreePort();
    const QString results = folder.FilePath(u"resultados"_s);
    folder.WriteConfig([&](TConfigValues& pValues) {
        pValues.tcpServer.port = port;
        pValues.analyzer.directoryToResults = results;
    });
    // Two complete messages in one block of bytes, so that each run sends the same content.
    const QByteArray messages =
        apptest::PlainResult("2000001").join('\r') + '\r' + apptest::PlainResult("2000002").join('\r') + '\r';
    // One whole life of the service: start, send the messages, wait for the expected lines, stop.
    // A failed ASSERT_ inside leaves only this lambda, and the test goes on after the call.
    auto run = [&](const QStringList& pLines) {
        const auto program = StartHeadless(folder);
        ASSERT_TRUE(program->WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));
        const int analyzer = linktest::ConnectTo(quint16(port));
        ASSERT_GE(analyzer, 0);
        linktest::SendAll(analyzer, messages);
        for (const QString& line : pLines) {
            EXPECT_TRUE(program->WaitForOut(line));
        }
        program->Signal(SIGTERM);
        EXPECT_EQ(program->WaitForExit(), 0);
        close(analyzer);
    };
    run({u"*** Resultado SALVO: %1/2000001.astm (5 linhas)"_s.arg(results),
         u"*** Resultado SALVO: %1/2000002.astm (5 linhas)"_s.arg(results)});

    // The second file as if written eleven minutes ago.
    QFile older(results + u"/2000002.astm"_s);
    // setFileTime needs an open file; reading mode is enough and leaves the content alone.
    ASSERT_TRUE(older.open(QIODevice::ReadOnly));
    // Minus 660 seconds, one minute beyond the ten the service looks back.
    ASSERT_TRUE(older.setFileTime(QDateTime::currentDateTime().addSecs(-11 * 60), QFileDevice::FileModificationTime));
    older.close();
    // The file of 2000001 is recent, so its message is recognised and only confirmed. The one of
    // 2000002 is too old to be looked at, so its message is saved again, as 2000002-01 because the
    // plain name is taken.
    run({u"*** Mensagem repetida pelo equipamento, já salva em %1/2000001.astm: confirmada sem gravar de novo."_s.arg(
             results),
         u"*** Resultado SALVO: %1/2000002-01.astm (5 linhas)"_s.arg(results)});
    // The full listing also shows that no second file was made for 2000001. Sorted by name, "-"
    // comes before ".", which puts 2000002-01.astm ahead of 2000002.astm.
    EXPECT_EQ(QDir(results).entryList(QDir::Files, QDir::Name),
              (QStringList{u"2000001.astm"_s, u"2000002-01.astm"_s, u"2000002.astm"_s}));
}

}  // namespace
