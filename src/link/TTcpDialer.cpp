#include "TTcpDialer.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A name resolution on a thread of its own: getaddrinfo cannot be
// interrupted, so a stop leaves it behind instead of waiting for it.
struct TResolution
{
    std::mutex lock;
    int doneFd = -1;
    bool done = false;
    int error = 0;
    std::vector<TTcpDialer::TAddress> addresses;

    ~TResolution()
    {
        if (doneFd >= 0) {
            ::close(doneFd);
        }
    }
};

// Every address of pHost, in the resolver's order; false with pReason when
// the stop came or the name was not found.
bool Resolve(
    const QString& pHost, quint16 pPort, int pStopFd, std::vector<TTcpDialer::TAddress>& pAddresses, QString& pReason)
{
    const QByteArray host = pHost.toUtf8();
    // A numeric address needs no resolver.
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(pPort);
        TTcpDialer::TAddress address;
        std::memcpy(&address.address, &v4, sizeof v4);
        address.length = sizeof v4;
        pAddresses = {address};
        return true;
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, host.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(pPort);
        TTcpDialer::TAddress address;
        std::memcpy(&address.address, &v6, sizeof v6);
        address.length = sizeof v6;
        pAddresses = {address};
        return true;
    }
    auto state = std::make_shared<TResolution>();
    state->doneFd = ::eventfd(0, EFD_CLOEXEC);
    if (state->doneFd < 0) {
        pReason = TTcpDialer::ReasonOf(errno);
        return false;
    }
    try {
        std::thread([state, host, pPort] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            const int error = ::getaddrinfo(host.constData(), QByteArray::number(pPort).constData(), &hints, &list);
            std::lock_guard guard(state->lock);
            state->error = error;
            for (const addrinfo* entry = error == 0 ? list : nullptr; entry != nullptr; entry = entry->ai_next) {
                TTcpDialer::TAddress address;
                if (entry->ai_addrlen <= sizeof address.address) {
                    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
                    address.length = entry->ai_addrlen;
                    state->addresses.push_back(address);
                }
            }
            if (error == 0 && state->addresses.empty()) {
                state->error = EAI_NONAME;
            }
            if (list != nullptr) {
                ::freeaddrinfo(list);
            }
            state->done = true;
            const uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(state->doneFd, &one, sizeof one);
        }).detach();
    } catch (const std::system_error& e) {
        pReason = QString::fromLocal8Bit(e.what());
        return false;
    }
    pollfd entries[2] = {{state->doneFd, POLLIN, 0}, {pStopFd, POLLIN, 0}};
    while (::poll(entries, 2, -1) < 0 && errno == EINTR) {
    }
    std::lock_guard guard(state->lock);
    if (!state->done) {
        pReason = QStringLiteral("parado");
        return false;
    }
    if (state->error != 0) {
        pReason =
            QStringLiteral("endereço não encontrado (%1)").arg(QString::fromLocal8Bit(::gai_strerror(state->error)));
        return false;
    }
    pAddresses = state->addresses;
    return true;
}

}  // namespace

QString TTcpDialer::ReasonOf(int pErrno)
{
    switch (pErrno) {
    case ECONNREFUSED:
        return QStringLiteral("conexão recusada");
    case ETIMEDOUT:
        return QStringLiteral("sem resposta");
    case EHOSTUNREACH:
        return QStringLiteral("endereço inalcançável");
    case ENETUNREACH:
        return QStringLiteral("rede inalcançável");
    case ECONNRESET:
        return QStringLiteral("conexão reiniciada pelo aparelho");
    default:
        return QString::fromLocal8Bit(std::strerror(pErrno));
    }
}

TLinkRunner::TOpened
TTcpDialer::Connect(const QString& pHost, quint16 pPort, int pStopFd, QString& pReason, int pTimeoutMs)
{
    TLinkRunner::TOpened opened;
    if (pHost.isEmpty() || pPort == 0) {
        pReason = QStringLiteral("endereço ou porta do aparelho não configurados");
        return opened;
    }
    std::vector<TAddress> addresses;
    if (!Resolve(pHost, pPort, pStopFd, addresses, pReason)) {
        return opened;
    }
    return ConnectAny(addresses, pHost, pPort, pStopFd, pReason, pTimeoutMs);
}

TLinkRunner::TOpened TTcpDialer::ConnectAny(const std::vector<TAddress>& pAddresses,
                                            const QString& pHost,
                                            quint16 pPort,
                                            int pStopFd,
                                            QString& pReason,
                                            int pTimeoutMs)
{
    // A name may give an IPv6 address first to an analyzer that listens on
    // IPv4 only: each is tried in turn, the last failure is the reason.
    pReason = QStringLiteral("endereço não encontrado");
    for (const TAddress& address : pAddresses) {
        const int fd = ConnectOne(address, pStopFd, pReason, pTimeoutMs);
        if (fd >= 0) {
            // Served as the listener's connections are: blocking reads after
            // a poll, a stop that shuts the socket down.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            TTcpContext::ConfigureSocket(fd);
            TLinkRunner::TOpened opened;
            opened.context = std::make_shared<TTcpContext>(fd, pHost, pPort);
            return opened;
        }
        if (pReason == QStringLiteral("parado")) {
            break;
        }
    }
    return {};
}

int TTcpDialer::ConnectOne(const TAddress& pAddress, int pStopFd, QString& pReason, int pTimeoutMs)
{
    const int fd = ::socket(pAddress.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pReason = ReasonOf(errno);
        return -1;
    }
    auto fail = [&](const QString& pWhy) {
        ::close(fd);
        pReason = pWhy;
        return -1;
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&pAddress.address), pAddress.length) != 0) {
        if (errno != EINPROGRESS) {
            return fail(ReasonOf(errno));
        }
        pollfd entries[2] = {{fd, POLLOUT, 0}, {pStopFd, POLLIN, 0}};
        int ready = 0;
        do {
            ready = ::poll(entries, 2, pTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (entries[1].revents != 0) {
            return fail(QStringLiteral("parado"));
        }
        if (ready == 0) {
            return fail(QStringLiteral("sem resposta em %1 s").arg(pTimeoutMs / 1000.0));
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            return fail(ReasonOf(errno));
        }
        if (error != 0) {
            return fail(ReasonOf(error));
        }
    }
    return fd;
}
