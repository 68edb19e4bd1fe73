/*
 * Gives serial tests a pair of joined pseudo-terminals by running socat as a child process, and
 * reads and writes an end as a raw terminal. Start returns true only once both links lead to a
 * terminal, so an end can be opened after that. The member pid ties Start, Kill and the destructor
 * together: it goes back to -1 as soon as the child is reaped. Both read functions share ReadWhile
 * and differ only in the condition that ends them.
 */
#include "SerialTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; it hands the tests' environment on to socat.
extern char** environ;

namespace serialtest {

namespace {

using TClock = std::chrono::steady_clock;

bool LinkReady(const QString& pPath)
{
    // A link whose terminal exists (exists() follows the link).
    return QFileInfo(pPath).isSymLink() && QFileInfo::exists(pPath);
}

}  // namespace

TSocatPair::TSocatPair(QString pQuillonEnd, QString pAnalyzerEnd)
    : quillonEnd(std::move(pQuillonEnd))
    , analyzerEnd(std::move(pAnalyzerEnd))
{}

TSocatPair::~TSocatPair()
{
    Kill();
}

bool TSocatPair::Start(QString& pError, std::chrono::milliseconds pDeadline)
{
    const std::string a = "pty,raw,echo=0,link=" + QFile::encodeName(quillonEnd).toStdString();
    const std::string b = "pty,raw,echo=0,link=" + QFile::encodeName(analyzerEnd).toStdString();
    std::vector<std::string> args = {"socat", "-d", "-d", a, b};
    // Holds pointers into the strings of args, which must stay unchanged until the spawn; the null
    // pointer marks the end of the list.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, "socat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // A failed spawn leaves pid without a meaningful value, and Kill must not signal it. The
        // error number is the return value itself, not errno.
        pid = -1;
        pError = QStringLiteral("socat: %1").arg(QString::fromLocal8Bit(std::strerror(spawned)));
        return false;
    }
    const auto end = TClock::now() + pDeadline;
    while (!(LinkReady(quillonEnd) && LinkReady(analyzerEnd))) {
        int status = 0;
        // Looks without waiting whether socat has already ended. If so, this call has reaped it
        // and its number may be given to another process, so pid is cleared at once.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            pError = QStringLiteral("socat ended (status %1)").arg(status);
            return false;
        }
        if (TClock::now() >= end) {
            Kill();
            pError = QStringLiteral("socat made no links within the deadline");
            return false;
        }
        // A short poll between looks, bounded by the deadline.
        poll(nullptr, 0, 5);
    }
    return true;
}

void TSocatPair::Kill()
{
    // More than a shortcut: kill with 0 would signal the test's own process group, and with -1
    // every process it may signal.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    // Waits until the child is really gone, repeating after an interruption, so that no zombie
    // remains and the links are looked at only after socat's own tidying.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    // socat removes its links as it ends; a link left behind leads nowhere.
    for (const QString& path : {quillonEnd, analyzerEnd}) {
        // True for a dangling link as well, where exists() would say false and leave it behind.
        if (QFileInfo(path).isSymLink()) {
            QFile::remove(path);
        }
    }
}

bool SocatAvailable()
{
    return std::system("command -v socat >/dev/null 2>&1") == 0;
}

int OpenAnalyzerEnd(const QString& pPath)
{
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int fd = ::open(QFile::encodeName(pPath).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios settings{};
    if (tcgetattr(fd, &settings) == 0) {
        // Raw mode passes every byte unchanged; otherwise the terminal could echo input, translate
        // CR and LF or hold bytes back until a line ends. CLOCAL ignores the modem lines and CREAD
        // enables receiving.
        cfmakeraw(&settings);
        settings.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &settings);
    }
    return fd;
}

void TtySend(int pFd, const QByteArray& pBytes, bool pByteByByte)
{
    qsizetype done = 0;
    while (done < pBytes.size()) {
        const size_t count = pByteByByte ? 1 : size_t(pBytes.size() - done);
        const ssize_t n = ::write(pFd, pBytes.constData() + done, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ADD_FAILURE() << "write to the terminal failed: " << std::strerror(errno);
            return;
        }
        done += n;
        if (pByteByByte) {
            // Each byte handed over before the next, as a line sends them.
            tcdrain(pFd);
        }
    }
}

namespace {

// Asks pMore before each single byte, so nothing past the wanted end is taken from the terminal
// and the next read finds it. On a time-out or a close the test fails and the bytes so far are
// returned.
QByteArray ReadWhile(int pFd, const std::function<bool(const QByteArray&)>& pMore, std::chrono::milliseconds pDeadline)
{
    QByteArray bytes;
    const auto end = TClock::now() + pDeadline;
    while (pMore(bytes)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()).count();
        pollfd entry{pFd, POLLIN, 0};
        // Tested before poll, which would wait without end on a negative time-out.
        if (left <= 0 || poll(&entry, 1, int(left)) <= 0) {
            ADD_FAILURE() << "the terminal gave only " << ::testing::PrintToString(bytes) << " within the deadline";
            return bytes;
        }
        char byte = 0;
        const ssize_t n = ::read(pFd, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ADD_FAILURE() << "the terminal closed after " << ::testing::PrintToString(bytes);
            return bytes;
        }
        bytes.append(byte);
    }
    return bytes;
}

}  // namespace

QByteArray TtyReadExactly(int pFd, int pCount, std::chrono::milliseconds pDeadline)
{
    return ReadWhile(
        pFd, [pCount](const QByteArray& pBytes) { return pBytes.size() < pCount; }, pDeadline);
}

// The result includes pEnd as its last byte.
QByteArray TtyReadUntil(int pFd, char pEnd, std::chrono::milliseconds pDeadline)
{
    return ReadWhile(
        pFd, [pEnd](const QByteArray& pBytes) { return !pBytes.contains(pEnd); }, pDeadline);
}

}  // namespace serialtest
