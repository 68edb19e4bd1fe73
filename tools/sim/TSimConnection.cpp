/*
 * Opens a TCP stream to one host and moves bytes through it, with poll holding connects and reads
 * to steady-clock deadlines. Connect has to succeed before a write or a read. Received bytes pass
 * through one buffer, which ReadByte refills in chunks and hands out singly, and which Connect,
 * Drain and Close reset. A failed send or receive, or the end of the stream, closes the socket
 * before ESimError is thrown.
 */
#include "TSimConnection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString ErrnoText(int pError)
{
    return QString::fromLocal8Bit(std::strerror(pError));
}

// Rounds up, so that 0.4 ms left becomes a 1 ms poll and not a busy loop of zero waits. A deadline
// already passed gives 0, with which poll returns at once.
int MillisecondsUntil(TSimConnection::TClock::time_point pDeadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pDeadline - TSimConnection::TClock::now()).count();
    return int(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for pEvents on pFd until pDeadline; false when it passes first.
bool WaitFor(int pFd, short pEvents, TSimConnection::TClock::time_point pDeadline)
{
    for (;;) {
        pollfd item{pFd, pEvents, 0};
        const int ready = poll(&item, 1, MillisecondsUntil(pDeadline));
        if (ready > 0) {
            return true;
        }
        // A poll that ends short of the deadline, or is interrupted by a signal, goes round again
        // with the time that is left.
        if (ready == 0 && TSimConnection::TClock::now() >= pDeadline) {
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            return true;  // the next call on the socket reports the error
        }
    }
}

}  // namespace

TSimConnection::~TSimConnection()
{
    Close();
}

void TSimConnection::Connect(const QString& pHost, quint16 pPort, int pTimeoutMs)
{
    Close();
    peer = QStringLiteral("%1:%2").arg(pHost).arg(pPort);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(pPort);
    // The lookup runs before the deadline is set, so pTimeoutMs does not limit it.
    if (const int status = getaddrinfo(pHost.toUtf8().constData(), service.constData(), &hints, &found)) {
        throw ESimError(
            soConnectionError,
            QStringLiteral("cannot connect to %1: %2").arg(peer, QString::fromLocal8Bit(gai_strerror(status))));
    }
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(pTimeoutMs);
    QString failure;
    // Addresses are tried in order until one connects. They share one deadline: if the first uses
    // it up, the next ones get only a zero wait.
    for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
        const int candidate = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (candidate < 0) {
            failure = ErrnoText(errno);
            continue;
        }
        // Connect without blocking, so that an unreachable host is given up at
        // the deadline instead of the system's own, much later one.
        fcntl(candidate, F_SETFL, fcntl(candidate, F_GETFL) | O_NONBLOCK);
        int error = 0;
        if (connect(candidate, address->ai_addr, address->ai_addrlen) < 0) {
            error = errno;
            if (error == EINPROGRESS) {
                if (!WaitFor(candidate, POLLOUT, deadline)) {
                    error = ETIMEDOUT;
                } else {
                    socklen_t length = sizeof error;
                    // Writable only means that the attempt is over; SO_ERROR tells whether it
                    // succeeded (0) or why it failed.
                    getsockopt(candidate, SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        if (error != 0) {
            failure = ErrnoText(error);
            ::close(candidate);
            continue;
        }
        // Blocking again, because Write relies on send waiting for room and takes any error but
        // EINTR as a lost connection.
        fcntl(candidate, F_SETFL, fcntl(candidate, F_GETFL) & ~O_NONBLOCK);
        // Every write leaves at once: byte by byte means one segment a byte.
        const int on = 1;
        setsockopt(candidate, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fd = candidate;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        throw ESimError(soConnectionError, QStringLiteral("cannot connect to %1: %2").arg(peer, failure));
    }
    buffer.clear();
    position = 0;
}

void TSimConnection::Write(const QByteArray& pBytes, bool pByteByByte, int pDelayMs)
{
    const qsizetype step = pByteByByte ? 1 : pBytes.size();
    for (qsizetype at = 0; at < pBytes.size(); at += step) {
        if (pDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pDelayMs));
        }
        const qsizetype end = std::min(pBytes.size(), at + step);
        for (qsizetype sent = at; sent < end;) {
            // send may take fewer bytes than offered, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising
            // SIGPIPE, which would end the process.
            const ssize_t written = ::send(fd, pBytes.constData() + sent, size_t(end - sent), MSG_NOSIGNAL);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Saved first, because closing may change errno.
                const int error = errno;
                Close();
                throw ESimError(soConnectionError,
                                QStringLiteral("connection to %1 lost while sending: %2").arg(peer, ErrnoText(error)));
            }
            sent += written;
        }
    }
}

bool TSimConnection::ReadByte(char& pByte, TClock::time_point pDeadline, const QString& pWhile)
{
    // The deadline counts only while the buffer is empty: bytes already fetched are returned even
    // after it has passed.
    while (position >= buffer.size()) {
        if (!WaitFor(fd, POLLIN, pDeadline)) {
            return false;
        }
        char chunk[4096];
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            const QString why = received == 0 ? QStringLiteral("the host closed the connection") : ErrnoText(errno);
            Close();
            throw ESimError(soConnectionError, QStringLiteral("%1 while waiting for %2").arg(why, pWhile));
        }
        buffer = QByteArray(chunk, received);
        position = 0;
    }
    pByte = buffer.at(position++);
    return true;
}

void TSimConnection::Drain()
{
    buffer.clear();
    position = 0;
    char chunk[4096];
    while (fd >= 0 && ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
}

// May be called repeatedly, as fd is -1 afterwards. peer is kept, because Write still names it
// after closing.
void TSimConnection::Close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    buffer.clear();
    position = 0;
}
