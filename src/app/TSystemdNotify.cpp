/*
 * Composes newline-separated assignments and sends them as one datagram to the service manager's
 * socket. FromEnvironment reads the socket name and the watchdog timeout; the message methods all
 * pass through Send, which checks and converts the name at each call. A failed send leaves its
 * reason in lastError, a successful one clears it, and a call without a socket name leaves it as
 * it was.
 */
#include "TSystemdNotify.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <QFile>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QByteArray WithStatus(const char* pState, const QString& pStatus)
{
    QByteArray message(pState);
    if (!pStatus.isEmpty()) {
        // One assignment per line: a line end inside the text would start another.
        QString status = pStatus;
        status.replace(u'\n', u' ');
        message += "\nSTATUS=" + status.toUtf8();
    }
    return message;
}

}  // namespace

TSystemdNotify::TSystemdNotify(const QString& pSocket, std::chrono::microseconds pWatchdog)
    : socket(pSocket)
    , watchdog(pWatchdog)
{}

TSystemdNotify TSystemdNotify::FromEnvironment()
{
    const QString socket = qEnvironmentVariable("NOTIFY_SOCKET");
    std::chrono::microseconds watchdog{0};
    bool ok = false;
    const qlonglong usec = qEnvironmentVariable("WATCHDOG_USEC").toLongLong(&ok);
    // An unset or non-numeric WATCHDOG_USEC fails the conversion and leaves the watchdog at zero,
    // which means none.
    if (ok && usec > 0) {
        // A watchdog meant for another process (the manager passes WATCHDOG_PID
        // when it knows the main process) is none of ours.
        const QString pid = qEnvironmentVariable("WATCHDOG_PID");
        if (pid.isEmpty() || pid.toLongLong() == static_cast<qlonglong>(::getpid())) {
            watchdog = std::chrono::microseconds(usec);
        }
    }
    return TSystemdNotify(socket, watchdog);
}

std::chrono::milliseconds TSystemdNotify::WatchdogInterval() const
{
    if (!Enabled() || watchdog.count() <= 0) {
        return std::chrono::milliseconds(0);
    }
    // A timeout of 30000000 us gives 15000 ms. One of 1500 us halves to 750 us, which truncates to
    // 0 ms; the floor of 1 ms keeps that from reading as "no watchdog".
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 2));
}

bool TSystemdNotify::Ready(const QString& pStatus) const
{
    return Send(WithStatus("READY=1", pStatus));
}

bool TSystemdNotify::Stopping(const QString& pStatus) const
{
    return Send(WithStatus("STOPPING=1", pStatus));
}

bool TSystemdNotify::Watchdog() const
{
    return Send(QByteArrayLiteral("WATCHDOG=1"));
}

bool TSystemdNotify::Status(const QString& pStatus) const
{
    QString status = pStatus;
    status.replace(u'\n', u' ');
    return Send("STATUS=" + status.toUtf8());
}

bool TSystemdNotify::Send(const QByteArray& pMessage) const
{
    if (!Enabled()) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QByteArray name = QFile::encodeName(socket);
    // "@name": an abstract name, its first byte a NUL and its length exact.
    const bool abstract = name.startsWith('@');
    if (abstract) {
        name[0] = '\0';
    }
    // Refuses an empty name, a lone "/" or "@", a relative path, and a name that would leave no
    // room in sun_path for a closing NUL.
    if (name.size() < 2 || (!abstract && !name.startsWith('/'))
        || static_cast<size_t>(name.size()) >= sizeof address.sun_path) {
        lastError = QStringLiteral("NOTIFY_SOCKET inválido: %1").arg(socket);
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    // A path counts its closing NUL, already there from the zeroed address, so "/run/x" adds 7
    // bytes. In an abstract name every counted byte is part of the name, so "@ab" adds exactly 3.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(name.size()) + (abstract ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lastError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd,
                        pMessage.constData(),
                        static_cast<size_t>(pMessage.size()),
                        MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address),
                        length);
    } while (sent < 0 && errno == EINTR);
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (sent != static_cast<ssize_t>(pMessage.size())) {
        lastError = QStringLiteral("%1: %2").arg(socket, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    lastError.clear();
    return true;
}
