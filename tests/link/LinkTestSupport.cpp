/*
 * Gives the link tests real loopback sockets, reads and writes that end at a deadline, and a log
 * record that threads can share. MakeTcpPair listens, connects to itself through ConnectTo and
 * hands the accepted end to a TTcpContext, while the test drives the other end as a plain
 * descriptor. The socket waits go through WaitReady, which takes a point in time, not a duration,
 * so that a loop of many waits still keeps one deadline. A read, send or log wait that runs out of
 * time records a test failure instead of hanging.
 */
#include "LinkTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "link/TTcpContext.h"

namespace linktest {

namespace {

using TSteadyClock = std::chrono::steady_clock;

// Waits until pFd is ready for pEvents (or reports an error or a hang-up, which
// the next call on it returns); false when pEnd passes first.
bool WaitReady(int pFd, short pEvents, TSteadyClock::time_point pEnd)
{
    for (;;) {
        // Computed anew on each turn, so an interrupted poll does not lengthen the wait. The lower
        // bound of 0 matters because poll takes a negative time-out as endless.
        const long long left = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(pEnd - TSteadyClock::now()).count());
        pollfd entry{pFd, pEvents, 0};
        const int ready = poll(&entry, 1, int(std::min<long long>(left, INT_MAX)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return true;
        }
        // With no time left, poll has still looked once, so bytes that are already there are found
        // even after the deadline. A zero result with time left, as after a wait capped at
        // INT_MAX, goes round again.
        if (ready == 0 && left == 0) {
            return false;
        }
    }
}

// The bytes for a failure message, cut after the first 512.
std::string Shown(const QByteArray& pBytes)
{
    constexpr qsizetype kShown = 512;
    std::string text = ::testing::PrintToString(pBytes.left(kShown));
    if (pBytes.size() > kShown) {
        text += " and " + std::to_string(pBytes.size() - kShown) + " bytes more";
    }
    return text;
}

// The last lines of a log for a failure message, each cut after 512 characters.
std::string Shown(const QStringList& pLines)
{
    constexpr qsizetype kLines = 40;
    constexpr qsizetype kWidth = 512;
    std::string text;
    // Of 45 lines, the text says that 5 came before and shows the last 40.
    if (pLines.size() > kLines) {
        text += "(" + std::to_string(pLines.size() - kLines) + " lines before)\n";
    }
    for (const QString& line : pLines.mid(std::max<qsizetype>(0, pLines.size() - kLines))) {
        text += ::testing::PrintToString(line.left(kWidth));
        if (line.size() > kWidth) {
            text += " and " + std::to_string(line.size() - kWidth) + " characters more";
        }
        text += '\n';
    }
    return text;
}

}  // namespace

// Runs after both members are built, so the folder's path is already valid. As folder is declared
// before config, it is also destroyed after it.
TResultsConfig::TResultsConfig()
{
    TConfigValues values;
    values.analyzer.directoryToResults = folder.path();
    config.Publish(values);
}

// Defined here and not in the header, where TTcpContext is only declared: the unique_ptr member
// needs the complete type to destroy it.
TTcpPair::TTcpPair() = default;

// Leaves -1 in the source, so that its destructor does not close the descriptor that now belongs
// to this pair.
TTcpPair::TTcpPair(TTcpPair&& pOther) noexcept
    : analyzer(std::exchange(pOther.analyzer, -1))
    , context(std::move(pOther.context))
{}

// Closes the analyzer's end first; the context is destroyed after this body, as a member.
TTcpPair::~TTcpPair()
{
    if (analyzer >= 0) {
        close(analyzer);
    }
}

int ConnectTo(quint16 pPort, std::chrono::milliseconds pDeadline)
{
    // Connects without blocking, so that a listener that never accepts fails
    // the test at the deadline; the socket blocks again afterwards.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            if (!WaitReady(fd, POLLOUT, TSteadyClock::now() + pDeadline)) {
                ADD_FAILURE() << "no connection to port " << pPort << " within " << pDeadline.count() << " ms";
                close(fd);
                return -1;
            }
            // A writable socket only means that the attempt is over. SO_ERROR tells how it ended
            // and sets error to 0 when the connection stands, so a refusal leads to -1 below
            // without failing the test.
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
    }
    if (error != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Small writes leave at once instead of being held back until earlier data is acknowledged.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

TTcpPair MakeTcpPair()
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, which lets the system choose a free one; getsockname then
    // writes the chosen port back into address for the connect below.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("loopback listen failed");
    }
    TTcpPair pair;
    // Connecting before accepting works on a single thread, because the kernel completes the
    // connection for a listening socket and queues it.
    pair.analyzer = ConnectTo(ntohs(address.sin_port));
    if (pair.analyzer < 0 || !WaitReady(listener, POLLIN, TSteadyClock::now() + kDeadline)) {
        close(listener);
        throw std::runtime_error("loopback connect failed");
    }
    sockaddr_in peer{};
    length = sizeof peer;
    const int server = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    // One connection is all the pair needs; the accepted socket lives on without its listener.
    close(listener);
    if (server < 0) {
        throw std::runtime_error("loopback accept failed");
    }
    // As the server's own connections: each reply goes out when written.
    const int on = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pair.context = std::make_unique<TTcpContext>(server, QStringLiteral("127.0.0.1"), ntohs(peer.sin_port));
    return pair;
}

void SendAll(int pFd, const QByteArray& pBytes, std::chrono::milliseconds pDeadline)
{
    const auto end = TSteadyClock::now() + pDeadline;
    qsizetype done = 0;
    while (done < pBytes.size()) {
        // MSG_DONTWAIT keeps a full send buffer from blocking past the deadline, and MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the test program.
        const ssize_t n =
            send(pFd, pBytes.constData() + done, size_t(pBytes.size() - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitReady(pFd, POLLOUT, end)) {
                ADD_FAILURE() << "the peer took no more bytes within " << pDeadline.count() << " ms: " << done << " of "
                              << pBytes.size() << " sent";
                return;
            }
            continue;
        }
        if (n < 0) {
            throw std::runtime_error("send failed");
        }
        // A send may take only part: after 4000 of 10000 bytes the next one starts at offset 4000.
        done += n;
    }
}

// Asks for the number of waiting bytes and reads no more than that, so recv has no reason to
// block. With a count of 0 it is not called at all, so an empty result does not tell a silent peer
// from a closed one.
QByteArray ReadAvailable(int pFd)
{
    int count = 0;
    ioctl(pFd, FIONREAD, &count);
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0) {
        const ssize_t n = recv(pFd, bytes.data(), size_t(count), 0);
        bytes.truncate(n < 0 ? 0 : n);
    }
    return bytes;
}

QByteArray ReadExactly(int pFd, int pCount, std::chrono::milliseconds pDeadline)
{
    const auto end = TSteadyClock::now() + pDeadline;
    QByteArray bytes;
    char buffer[4096];
    while (bytes.size() < pCount) {
        if (!WaitReady(pFd, POLLIN, end)) {
            ADD_FAILURE() << "only " << bytes.size() << " of " << pCount << " bytes came within " << pDeadline.count()
                          << " ms: " << Shown(bytes);
            break;
        }
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // read: 5000 bytes come as at most 4096 and then the rest.
        const ssize_t n =
            recv(pFd, buffer, std::min<size_t>(sizeof buffer, size_t(pCount - bytes.size())), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // A close or a connection error ends the read without a test failure, so the caller has to
        // check the size of the result.
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, n);
    }
    return bytes;
}

QByteArray ReadUntilClosed(int pFd, std::chrono::milliseconds pDeadline)
{
    const auto end = TSteadyClock::now() + pDeadline;
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        if (!WaitReady(pFd, POLLIN, end)) {
            ADD_FAILURE() << "the peer did not close within " << pDeadline.count() << " ms; " << bytes.size()
                          << " bytes came: " << Shown(bytes);
            return bytes;
        }
        const ssize_t n = recv(pFd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // A reset counts as a close, just like an orderly end; what came before is returned in
        // both cases.
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, n);
    }
}

// The returned function holds a pointer to this recorder, which must outlive every copy of it.
std::function<void(const QString&)> TLogRecorder::Function()
{
    return [this](const QString& pLine) {
        {
            std::lock_guard guard(lock);
            lines.append(pLine);
        }
        // Called after the lock is released, so that a woken waiter can take it at once. All
        // waiters are woken because each may have a different predicate.
        changed.notify_all();
    };
}

QStringList TLogRecorder::Lines() const
{
    std::lock_guard guard(lock);
    return lines;
}

// Moves only the mark and removes nothing: with 5 lines and taken at 3 it returns the last two and
// sets taken to 5, while Lines and Count still see all five.
QStringList TLogRecorder::Take()
{
    std::lock_guard guard(lock);
    const QStringList fresh = lines.mid(taken);
    taken = lines.size();
    return fresh;
}

// Counts entries equal to the whole line, not lines that contain it.
int TLogRecorder::Count(const QString& pLine) const
{
    std::lock_guard guard(lock);
    return int(lines.count(pLine));
}

bool TLogRecorder::WaitFor(const std::function<bool(const QStringList&)>& pPredicate,
                           std::chrono::milliseconds pTimeout)
{
    // The predicate is tested before the first wait, so lines logged earlier count too. It runs
    // with the lock held and must use only the list it is given: calling a method of this recorder
    // from it would deadlock.
    std::unique_lock guard(lock);
    if (changed.wait_for(guard, pTimeout, [&] { return pPredicate(lines); })) {
        return true;
    }
    ADD_FAILURE() << "the awaited log lines did not come within " << pTimeout.count() << " ms; " << lines.size()
                  << " lines came:\n"
                  << Shown(lines);
    return false;
}

}  // namespace linktest
