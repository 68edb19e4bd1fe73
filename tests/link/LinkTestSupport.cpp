#include "LinkTestSupport.h"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/TTcpContext.h"

namespace linktest {

TResultsConfig::TResultsConfig()
{
    TConfigValues values;
    values.analyzer.directoryToResults = folder.path();
    config.Publish(values);
}

TTcpPair::TTcpPair() = default;

TTcpPair::TTcpPair(TTcpPair&& pOther) noexcept
    : analyzer(std::exchange(pOther.analyzer, -1))
    , context(std::move(pOther.context))
{}

TTcpPair::~TTcpPair()
{
    if (analyzer >= 0) {
        close(analyzer);
    }
}

int ConnectTo(quint16 pPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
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
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("loopback listen failed");
    }
    TTcpPair pair;
    pair.analyzer = ConnectTo(ntohs(address.sin_port));
    sockaddr_in peer{};
    length = sizeof peer;
    const int server = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    close(listener);
    if (pair.analyzer < 0 || server < 0) {
        throw std::runtime_error("loopback connect failed");
    }
    pair.context = std::make_unique<TTcpContext>(server, QStringLiteral("127.0.0.1"), ntohs(peer.sin_port));
    return pair;
}

void SendAll(int pFd, const QByteArray& pBytes)
{
    qsizetype done = 0;
    while (done < pBytes.size()) {
        const ssize_t n = send(pFd, pBytes.constData() + done, size_t(pBytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error("send failed");
        }
        done += n;
    }
}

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

QByteArray ReadExactly(int pFd, int pCount)
{
    QByteArray bytes;
    char buffer[4096];
    while (bytes.size() < pCount) {
        const ssize_t n = recv(pFd, buffer, std::min<size_t>(sizeof buffer, size_t(pCount - bytes.size())), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, n);
    }
    return bytes;
}

QByteArray ReadUntilClosed(int pFd)
{
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(pFd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, n);
    }
}

QByteArray Frame(const QByteArray& pText, bool pIntermediate)
{
    QByteArray body = pText + (pIntermediate ? QByteArray("\x17") : QByteArray("\r\x03"));
    unsigned sum = 0;
    for (const char c : body) {
        sum += static_cast<unsigned char>(c);
    }
    return "\x02" + body + QByteArray::number(sum % 256, 16).toUpper().rightJustified(2, '0') + "\r\n";
}

std::function<void(const QString&)> TLogRecorder::Function()
{
    return [this](const QString& pLine) {
        {
            std::lock_guard guard(lock);
            lines.append(pLine);
        }
        changed.notify_all();
    };
}

QStringList TLogRecorder::Lines() const
{
    std::lock_guard guard(lock);
    return lines;
}

QStringList TLogRecorder::Take()
{
    std::lock_guard guard(lock);
    const QStringList fresh = lines.mid(taken);
    taken = lines.size();
    return fresh;
}

int TLogRecorder::Count(const QString& pLine) const
{
    std::lock_guard guard(lock);
    return int(lines.count(pLine));
}

bool TLogRecorder::WaitFor(const std::function<bool(const QStringList&)>& pPredicate, std::chrono::seconds pTimeout)
{
    std::unique_lock guard(lock);
    return changed.wait_for(guard, pTimeout, [&] { return pPredicate(lines); });
}

}  // namespace linktest
