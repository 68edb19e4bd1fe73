/*
 * Opens one byte channel, by outgoing TCP connect, by accepting a single TCP client or on a serial
 * device, and then reads and writes it through the same calls. Each opener closes the previous
 * channel first and stores the descriptor only once setup has succeeded, so a failed attempt
 * leaves the object closed. Reads go through a buffer that is refilled in chunks and handed out
 * byte by byte, while writes go straight to the descriptor. A flag records whether the descriptor
 * is a terminal, because sockets and terminals need different system calls. Failures are thrown as
 * ESimError; a read that passes its deadline just returns false and leaves the channel open.
 */
#include "TSimConnection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString ErrnoText(int pError)
{
    return QString::fromLocal8Bit(std::strerror(pError));
}

// Rounds up, so 0.3 ms left becomes 1 and poll sleeps instead of spinning on 0. A deadline already
// passed gives 0, which still lets poll report data that is waiting.
int MillisecondsUntil(TSimConnection::TClock::time_point pDeadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pDeadline - TSimConnection::TClock::now()).count();
    return int(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for pEvents on pFd until pDeadline; false when it passes first.
bool WaitFor(int pFd, short pEvents, TSimConnection::TClock::time_point pDeadline)
{
    // The deadline is absolute, so a wait restarted after a signal gets only the time that
    // remains. Errors and hangups also make poll return a positive count and so count as ready.
    for (;;) {
        pollfd item{pFd, pEvents, 0};
        const int ready = poll(&item, 1, MillisecondsUntil(pDeadline));
        if (ready > 0) {
            return true;
        }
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

// Tries the resolved addresses in order until one connects. They share one deadline, which starts
// after name resolution: if the first uses 4 s of 5, the next has 1 s left. When none connects,
// the error text is that of the last address tried.
void TSimConnection::Connect(const QString& pHost, quint16 pPort, int pTimeoutMs)
{
    Close();
    peer = QStringLiteral("%1:%2").arg(pHost).arg(pPort);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(pPort);
    if (const int status = getaddrinfo(pHost.toUtf8().constData(), service.constData(), &hints, &found)) {
        throw ESimError(
            soConnectionError,
            QStringLiteral("cannot connect to %1: %2").arg(peer, QString::fromLocal8Bit(gai_strerror(status))));
    }
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(pTimeoutMs);
    QString failure;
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
                    // Writable only means the attempt has finished; SO_ERROR tells whether it
                    // succeeded, leaving 0 in error if so.
                    socklen_t length = sizeof error;
                    getsockopt(candidate, SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        if (error != 0) {
            failure = ErrnoText(error);
            ::close(candidate);
            continue;
        }
        // Back to blocking mode, since Write treats any error except EINTR, and so also EAGAIN, as
        // a lost connection.
        fcntl(candidate, F_SETFL, fcntl(candidate, F_GETFL) & ~O_NONBLOCK);
        // Every write leaves at once: byte by byte means one segment a byte.
        const int on = 1;
        setsockopt(candidate, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Storing the descriptor also ends the loop, whose condition needs fd below 0.
        fd = candidate;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        throw ESimError(soConnectionError, QStringLiteral("cannot connect to %1: %2").arg(peer, failure));
    }
    buffer.clear();
    position = 0;
}

// Waits for one client on an IPv4 address given in numeric form; host names are rejected.
void TSimConnection::Accept(const QString& pHost, quint16 pPort, int pTimeoutMs)
{
    Close();
    peer = QStringLiteral("%1:%2").arg(pHost).arg(pPort);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    if (inet_pton(AF_INET, pHost.toLatin1().constData(), &address.sin_addr) != 1) {
        throw ESimError(soConnectionError, QStringLiteral("cannot listen on %1: not an IPv4 address").arg(peer));
    }
    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listening, 1) != 0) {
        const int error = errno;
        if (listening >= 0) {
            ::close(listening);
        }
        throw ESimError(soConnectionError, QStringLiteral("cannot listen on %1: %2").arg(peer, ErrnoText(error)));
    }
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(pTimeoutMs);
    if (!WaitFor(listening, POLLIN, deadline)) {
        ::close(listening);
        throw ESimError(soTimeout, QStringLiteral("no host connected to %1 in %2 ms").arg(peer).arg(pTimeoutMs));
    }
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int accepted = accept4(listening, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    // Saved before close, which may overwrite errno. The listening socket goes either way, as one
    // session serves one client.
    const int error = errno;
    ::close(listening);
    if (accepted < 0) {
        throw ESimError(soConnectionError, QStringLiteral("cannot accept on %1: %2").arg(peer, ErrnoText(error)));
    }
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // From here on, messages name the client that connected instead of the listening address.
    peer = QStringLiteral("%1:%2").arg(QString::fromLatin1(text)).arg(ntohs(from.sin_port));
    fd = accepted;
    buffer.clear();
    position = 0;
}

// The termios constants are codes, not the rates themselves. A rate that is not listed gives 0.
unsigned TSimConnection::SpeedOf(int pBaudRate)
{
    switch (pBaudRate) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return 0;
    }
}

void TSimConnection::OpenSerial(const QString& pDevice, int pBaudRate, int pDataBits, char pParity, int pStopBits)
{
    Close();
    peer = pDevice;
    // O_NOCTTY keeps the line from becoming the controlling terminal of the process.
    const int opened = ::open(pDevice.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) {
        throw ESimError(soConnectionError, QStringLiteral("cannot open %1: %2").arg(pDevice, ErrnoText(errno)));
    }
    termios settings{};
    if (tcgetattr(opened, &settings) != 0) {
        const int error = errno;
        ::close(opened);
        throw ESimError(soConnectionError, QStringLiteral("%1 is no serial line: %2").arg(pDevice, ErrnoText(error)));
    }
    // Raw mode stops the terminal driver from echoing, translating CR or acting on control
    // characters, which the protocol uses as data.
    cfmakeraw(&settings);
    settings.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // Any value but 7 means 8 data bits. With the tests below, 7, 'E', 1 gives CS7 and PARENB
    // without PARODD or CSTOPB.
    settings.c_cflag |= (pDataBits == 7 ? CS7 : CS8) | CLOCAL | CREAD;
    if (pParity == 'E' || pParity == 'O') {
        settings.c_cflag |= PARENB | (pParity == 'O' ? PARODD : 0);
    }
    if (pStopBits == 2) {
        settings.c_cflag |= CSTOPB;
    }
    // A read blocks until at least one byte is there, so a result of 0 does not mean a quiet line.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, SpeedOf(pBaudRate));
    cfsetospeed(&settings, SpeedOf(pBaudRate));
    tcsetattr(opened, TCSANOW, &settings);
    fd = opened;
    tty = true;
    buffer.clear();
    position = 0;
}

void TSimConnection::Write(const QByteArray& pBytes, bool pByteByByte, int pDelayMs)
{
    // For empty input the step is 0, but the loop is then never entered.
    const qsizetype step = pByteByByte ? 1 : pBytes.size();
    for (qsizetype at = 0; at < pBytes.size(); at += step) {
        if (pDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pDelayMs));
        }
        const qsizetype end = std::min(pBytes.size(), at + step);
        // The system may take only part of the bytes: if 3 of 5 go out, the next pass sends the
        // remaining 2.
        for (qsizetype sent = at; sent < end;) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that would end the process. It exists only for sockets, hence plain write
            // for a terminal.
            const ssize_t written = tty ? ::write(fd, pBytes.constData() + sent, size_t(end - sent))
                                        : ::send(fd, pBytes.constData() + sent, size_t(end - sent), MSG_NOSIGNAL);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int error = errno;
                Close();
                throw ESimError(soConnectionError,
                                QStringLiteral("connection to %1 lost while sending: %2").arg(peer, ErrnoText(error)));
            }
            sent += written;
        }
    }
}

// The deadline matters only when the buffer is empty; a byte already received is returned even
// after it. If one read brings 3 bytes, the next two calls make no system call.
bool TSimConnection::ReadByte(char& pByte, TClock::time_point pDeadline, const QString& pWhile)
{
    while (position >= buffer.size()) {
        if (!WaitFor(fd, POLLIN, pDeadline)) {
            return false;
        }
        char chunk[4096];
        const ssize_t received = tty ? ::read(fd, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            // The text is built before Close, which could change errno.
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

// Discards what has arrived so far, both buffered and still in the kernel, without waiting for
// more.
void TSimConnection::Drain()
{
    buffer.clear();
    position = 0;
    char chunk[4096];
    if (tty) {
        pollfd item{fd, POLLIN, 0};
        // The descriptor is in blocking mode and MSG_DONTWAIT is not available for a terminal, so
        // poll with a zero timeout checks for data before each read.
        while (fd >= 0 && poll(&item, 1, 0) > 0 && (item.revents & POLLIN) != 0
               && ::read(fd, chunk, sizeof chunk) > 0) {
        }
        return;
    }
    while (fd >= 0 && ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
}

// May be called repeatedly, as fd is -1 after the first time. The peer name stays, because Write
// still puts it in its error after closing.
void TSimConnection::Close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    tty = false;
    buffer.clear();
    position = 0;
}
