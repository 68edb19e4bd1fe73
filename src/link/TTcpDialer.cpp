/*
 * Turns a host and port into one connected TCP socket, or a reason in words. Connect has Resolve
 * produce a socket address, starts a non-blocking connect, polls it together with the stop
 * descriptor, and hands the socket to a TTcpContext. Both waits watch pStopFd, so a stop can end
 * either one with "parado". pTimeoutMs bounds the connect alone; time spent on the name lookup is
 * not counted in it.
 */
#include "TTcpDialer.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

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
    // Guards the result fields below; doneFd is set before the thread starts and closed by
    // whichever side releases the object last.
    std::mutex lock;
    int doneFd = -1;
    bool done = false;
    int error = 0;
    sockaddr_storage address{};
    socklen_t length = 0;

    ~TResolution()
    {
        if (doneFd >= 0) {
            ::close(doneFd);
        }
    }
};

// False with pReason when the stop came or the name was not found.
bool Resolve(
    const QString& pHost, quint16 pPort, int pStopFd, sockaddr_storage& pAddress, socklen_t& pLength, QString& pReason)
{
    const QByteArray host = pHost.toUtf8();
    // A numeric address needs no resolver.
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(pPort);
        std::memcpy(&pAddress, &v4, sizeof v4);
        pLength = sizeof v4;
        return true;
    }
    // A scoped address such as fe80::1%eth0 is refused by inet_pton and goes on to getaddrinfo.
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, host.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(pPort);
        std::memcpy(&pAddress, &v6, sizeof v6);
        pLength = sizeof v6;
        return true;
    }
    auto state = std::make_shared<TResolution>();
    state->doneFd = ::eventfd(0, EFD_CLOEXEC);
    if (state->doneFd < 0) {
        pReason = TTcpDialer::ReasonOf(errno);
        return false;
    }
    try {
        // Everything is captured by value: after a stop this thread outlives the call, and its
        // share of state keeps doneFd open for the late write.
        std::thread([state, host, pPort] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            const int error = ::getaddrinfo(host.constData(), QByteArray::number(pPort).constData(), &hints, &list);
            // Locked only after the lookup, so a caller leaving on a stop never waits here for
            // getaddrinfo.
            std::lock_guard guard(state->lock);
            state->error = error;
            // Only the first address of the list is kept.
            if (error == 0 && list != nullptr && list->ai_addrlen <= sizeof state->address) {
                std::memcpy(&state->address, list->ai_addr, list->ai_addrlen);
                state->length = list->ai_addrlen;
            } else if (error == 0) {
                // Success without a usable address becomes an error, so error 0 always comes with
                // an address and its length.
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
    // Looks at done, not at which descriptor woke the poll: a lookup that finished as the stop
    // came still counts.
    if (!state->done) {
        pReason = QStringLiteral("parado");
        return false;
    }
    if (state->error != 0) {
        pReason =
            QStringLiteral("endereço não encontrado (%1)").arg(QString::fromLocal8Bit(::gai_strerror(state->error)));
        return false;
    }
    pAddress = state->address;
    pLength = state->length;
    return true;
}

}  // namespace

// ETIMEDOUT is the system giving up by itself; running out of pTimeoutMs gets its own text in
// Connect.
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
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!Resolve(pHost, pPort, pStopFd, address, length, pReason)) {
        return opened;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pReason = ReasonOf(errno);
        return opened;
    }
    // The reason is built from errno before this runs, so close cannot change it.
    auto fail = [&](const QString& pWhy) {
        ::close(fd);
        pReason = pWhy;
        return TLinkRunner::TOpened{};
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) {
            return fail(ReasonOf(errno));
        }
        pollfd entries[2] = {{fd, POLLOUT, 0}, {pStopFd, POLLIN, 0}};
        int ready = 0;
        do {
            ready = ::poll(entries, 2, pTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        // Tested before the outcome of the connect: a stop wins even if the socket became ready in
        // the same poll.
        if (entries[1].revents != 0) {
            return fail(QStringLiteral("parado"));
        }
        if (ready == 0) {
            // 2500 ms reads "sem resposta em 2.5 s".
            return fail(QStringLiteral("sem resposta em %1 s").arg(pTimeoutMs / 1000.0));
        }
        // A failed connect also makes the socket writable; SO_ERROR tells the two apart.
        int error = 0;
        socklen_t size = sizeof error;
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            return fail(ReasonOf(errno));
        }
        if (error != 0) {
            return fail(ReasonOf(error));
        }
    }
    // Served as the listener's connections are: blocking reads after a poll,
    // a stop that shuts the socket down.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    TTcpContext::ConfigureSocket(fd);
    // The context owns fd from here on and shows the host as configured, not the resolved address.
    // keep stays empty, as a socket has no lock file.
    opened.context = std::make_shared<TTcpContext>(fd, pHost, pPort);
    return opened;
}
