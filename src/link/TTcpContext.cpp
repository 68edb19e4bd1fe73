#include "TTcpContext.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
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

TTcpContext::TTcpContext(int pFd, QString pPeerIP, quint16 pPeerPort)
    : peerIP(std::move(pPeerIP))
    , peerPort(pPeerPort)
    , fd(pFd)
{}

TTcpContext::~TTcpContext()
{
    data.reset();
    CloseSocket();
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
    pollfd entry{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&entry, 1, pMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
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
        const ssize_t n = recv(fd, bytes.data() + done, size_t(pCount - done), 0);
        if (n < 0 && errno == EINTR) {
            continue;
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
        const ssize_t n = send(fd, pBytes.data() + done, size_t(pBytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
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
    if (fd >= 0) {
        // Wakes a poll, recv or send of the connection thread; the descriptor
        // itself stays valid until that thread closes it.
        shutdown(fd, SHUT_RDWR);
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
