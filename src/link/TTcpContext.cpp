#include "TTcpContext.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/TClient.h"

namespace {

QString SystemError(const char* pWhat, int pError)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(pWhat), QString::fromLocal8Bit(std::strerror(pError)));
}

}  // namespace

TTcpContext::TTcpContext(int pFd, QString pPeerIP, quint16 pPeerPort, TKind pKind)
    : peerIP(std::move(pPeerIP))
    , peerPort(pPeerPort)
    , kind(pKind)
    , fd(pFd)
{
    if (kind == TKind::Tty) {
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
}

TTcpContext::~TTcpContext()
{
    data.reset();
    CloseSocket();
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

void TTcpContext::ConfigureSocket(int pFd)
{
    const int on = 1;
    setsockopt(pFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // An analyzer that loses power or its cable sends no FIN, and a quiet
    // link never writes to find out: without probes its connection would
    // stay open for good. Probes after 60 s of silence, every 10 s, find it
    // gone within two minutes.
    const int idleSeconds = 60;
    const int intervalSeconds = 10;
    const int probes = 6;
    setsockopt(pFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(pFd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    setsockopt(pFd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    setsockopt(pFd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

QString TTcpContext::PeerName() const
{
    return kind == TKind::Tty ? peerIP : QStringLiteral("%1:%2").arg(peerIP).arg(peerPort);
}

bool TTcpContext::Connected()
{
    if (stopRequested.load() || fd < 0) {
        return false;
    }
    return !peerClosed || BytesBuffered() > 0;
}

int TTcpContext::BytesBuffered()
{
    if (fd < 0) {
        return 0;
    }
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0) {
        peerClosed = true;
        return 0;
    }
    return count;
}

int TTcpContext::WaitForBytes(int pMs)
{
    if (fd < 0) {
        return 0;
    }
    if (peerClosed) {
        return BytesBuffered();
    }
    // A socket with bytes buffered is readable: poll returns at once, and the
    // count is asked for once, after it.
    pollfd entries[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    int ready = 0;
    do {
        ready = poll(entries, count, pMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || stopRequested.load() || entries[0].revents == 0) {
        return 0;
    }
    if (const int buffered = BytesBuffered(); buffered > 0) {
        return buffered;
    }
    // Readable with nothing to read: the peer closed its side, or the socket failed.
    peerClosed = true;
    return 0;
}

QByteArray TTcpContext::ReadBytes(int pCount)
{
    QByteArray bytes(pCount, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < pCount) {
        // read, not recv: the descriptor may be a terminal.
        const ssize_t n = read(fd, bytes.data() + done, size_t(pCount - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            bytes.truncate(done);
            break;
        }
        if (n < 0 && kind == TKind::Tty && (errno == EIO || errno == ENXIO)) {
            // The device went away (a USB adapter unplugged, a hung-up line).
            peerClosed = true;
            bytes.truncate(done);
            break;
        }
        if (n < 0) {
            throw ELinkError(SystemError("recv", errno));
        }
        if (n == 0) {
            peerClosed = true;
            bytes.truncate(done);
            break;
        }
        done += n;
    }
    return bytes;
}

void TTcpContext::Write(QByteArrayView pBytes)
{
    qsizetype done = 0;
    while (done < pBytes.size()) {
        if (fd < 0) {
            throw ELinkError(QStringLiteral("connection closed"));
        }
        const ssize_t n = kind == TKind::Tty
                              ? write(fd, pBytes.data() + done, size_t(pBytes.size() - done))
                              : send(fd, pBytes.data() + done, size_t(pBytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN && kind == TKind::Tty) {
            // A line held by flow control: wait for room, or for the stop.
            pollfd entries[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            if (poll(entries, 2, 250) > 0 && entries[1].revents != 0) {
                throw ELinkError(QStringLiteral("connection closed"));
            }
            if (stopRequested.load()) {
                throw ELinkError(QStringLiteral("connection closed"));
            }
            continue;
        }
        if (n < 0) {
            throw ELinkError(SystemError("send", errno));
        }
        done += n;
    }
}

void TTcpContext::Pause(int pMs)
{
    std::unique_lock guard(lock);
    stopSignal.wait_for(guard, std::chrono::milliseconds(pMs), [this] { return stopRequested.load(); });
}

void TTcpContext::Disconnect()
{
    std::lock_guard guard(lock);
    stopRequested.store(true);
    if (fd >= 0 && kind == TKind::Socket) {
        // Wakes a poll, recv or send of the connection thread; the descriptor
        // itself stays valid until that thread closes it.
        shutdown(fd, SHUT_RDWR);
    }
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wakeFd, &one, sizeof one);
    }
    stopSignal.notify_all();
}

void TTcpContext::CloseSocket()
{
    std::lock_guard guard(lock);
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void TTcpContext::SetData(std::unique_ptr<TClient> pData)
{
    data = std::move(pData);
}

void TTcpContext::ReleaseData()
{
    data.reset();
}
