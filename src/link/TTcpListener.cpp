/*
 * Serves analyzers over IPv4 TCP. Start opens the listening socket and an eventfd, then launches a
 * thread that polls both; each accepted socket passes the admission rules and gets a context and a
 * thread that runs the events. A context sits in open while it is served, then its own thread
 * moves it to finished, and the listening thread or Stop joins it there. listLock guards both
 * lists and listenEnded. Stop ends the listening thread first, so no connection can be added once
 * it disconnects the rest.
 */
#include "TTcpListener.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/TDescriptorLimit.h"

namespace {

QString SystemError(const char* pWhat, int pError)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(pWhat), QString::fromLocal8Bit(std::strerror(pError)));
}

QString AddressText(const in_addr& pAddress)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &pAddress, text, sizeof text);
    return QString::fromLatin1(text);
}

}  // namespace

TTcpListener::~TTcpListener()
{
    Stop();
}

bool TTcpListener::Start(const QString& pBindAddress, quint16 pPort, QString& pError)
{
    // Active stays true until Stop joins the thread, even when the thread has ended by itself
    // after a poll error, so a new Start needs a Stop first.
    if (Active()) {
        pError = QStringLiteral("already listening");
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // An empty address keeps INADDR_ANY from the line above. inet_pton takes dotted IPv4 only, so
    // a host name such as "localhost" is refused here.
    if (!pBindAddress.isEmpty() && inet_pton(AF_INET, pBindAddress.toLatin1().constData(), &address.sin_addr) != 1) {
        pError = QStringLiteral("invalid bind address %1").arg(pBindAddress);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pError = SystemError("socket", errno);
        return false;
    }
    const int on = 1;
    // Lets a restarted server bind its port while earlier connections on it are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        pError = SystemError("bind/listen", errno);
        close(fd);
        return false;
    }
    // With port 0 the system has chosen one at bind; getsockname puts it into address, from which
    // port is set below.
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        pError = SystemError("eventfd", errno);
        close(fd);
        return false;
    }
    // The listening thread reads these members without a lock, so they must be in place before it
    // is started.
    listenFd = fd;
    wakeFd = wake;
    listenEnded = false;
    acceptFailures = 0;
    refusals = TRefusalLimiter();
    port = ntohs(address.sin_port);
    listening = std::thread([this] { ListenLoop(); });
    return true;
}

void TTcpListener::ListenLoop()
{
    ListenPasses();
    {
        std::lock_guard guard(listLock);
        listenEnded = true;
    }
    connectionEnded.notify_all();
}

void TTcpListener::ListenPasses()
{
    // One line per run of failures: the pending connection keeps the
    // listening socket readable, so every retry fails the same way.
    bool failing = false;
    for (;;) {
        pollfd entries[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // The 250 ms limit lets ended connection threads be joined even when nobody connects. An
        // interrupted poll leaves revents at 0 and goes on to the next pass.
        const int ready = poll(entries, 2, 250);
        if (ready < 0 && errno != EINTR) {
            NotifyListenException(SystemError("poll", errno));
            return;
        }
        // The eventfd is never read, so after Stop writes to it it stays readable, and whichever
        // poll comes next sees it. Tested before accept, so a stop wins over a waiting connection.
        if (entries[1].revents != 0) {
            return;
        }
        ReapFinished();
        if (ready <= 0 || (entries[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // These concern a single call or a peer that gave up before being accepted, so they
            // are neither counted nor reported and need no pause.
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED) {
                continue;
            }
            ++acceptFailures;
            if (!failing) {
                NotifyListenException(SystemError("accept", error));
                failing = true;
            }
            // Out of descriptors or memory: give the connections time to end
            // instead of spinning on the same failure.
            pollfd wake{wakeFd, POLLIN, 0};
            // Waiting on the eventfd instead of sleeping lets Stop cut the pause short; a positive
            // result means the stop was asked for.
            if (poll(&wake, 1, kAcceptRetryMs) > 0) {
                return;
            }
            continue;
        }
        failing = false;
        if (Admit(fd, AddressText(peer.sin_addr))) {
            StartConnection(fd, peer);
        }
    }
}

bool TTcpListener::Admit(int pFd, const QString& pPeer)
{
    if (!admission.allowedHosts.Allows(pPeer)) {
        Refuse(pFd, pPeer, TRefusal::Host, 0);
        return false;
    }
    size_t openCount = 0;
    {
        std::lock_guard guard(listLock);
        openCount = open.size();
    }
    // The new socket is not in open yet: with a limit of 5, four open connections let it in and
    // five refuse it. Only this thread adds to open, so the count can only have fallen since it
    // was read.
    if (admission.maxConnections > 0 && openCount >= static_cast<size_t>(admission.maxConnections)) {
        Refuse(pFd, pPeer, TRefusal::Limit, admission.maxConnections);
        return false;
    }
    // Counted with the accepted socket open: what is left once it is served.
    const long free = TDescriptorLimit::FreeCount();
    // A negative count skips the test. No configured limit applies here, so the report carries the
    // number of connections open at that moment.
    if (free >= 0 && free < kReservedDescriptors) {
        Refuse(pFd, pPeer, TRefusal::Limit, static_cast<int>(openCount));
        return false;
    }
    return true;
}

void TTcpListener::Refuse(int pFd, const QString& pPeer, TRefusal pWhy, int pLimit)
{
    // Closed before the report, so a slow onRefuse holds neither the descriptor nor the peer.
    close(pFd);
    const auto now = admission.clock ? admission.clock() : std::chrono::steady_clock::now();
    // The reason is part of the key, so a reported host refusal does not silence a limit refusal
    // from the same address.
    const QString key = (pWhy == TRefusal::Host ? QStringLiteral("host ") : QStringLiteral("limit ")) + pPeer;
    if (!events.onRefuse || !refusals.ShouldReport(key, now)) {
        return;
    }
    try {
        events.onRefuse(pPeer, pWhy, pLimit);
    } catch (...) {
    }
}

void TTcpListener::StartConnection(int pFd, const sockaddr_in& pPeer)
{
    // An analyzer that loses power or its cable would otherwise count
    // against the connection limit for good.
    TTcpContext::ConfigureSocket(pFd);
    auto context = std::make_shared<TTcpContext>(pFd, AddressText(pPeer.sin_addr), ntohs(pPeer.sin_port));
    QString threadError;
    {
        std::lock_guard guard(listLock);
        // Listed before its thread exists, because that thread removes it from open at its end.
        // The thread needs listLock for that, so it cannot reach finished before context->thread
        // has been assigned.
        open.push_back(context);
        try {
            context->thread = std::thread([this, context] { RunConnection(context); });
        } catch (const std::system_error& e) {
            // The lock has been held since the push, so the last element is still this context.
            open.pop_back();
            threadError = QString::fromLocal8Bit(e.what());
        }
    }
    // Reported without listLock: the report may wait for the thread that
    // is stopping the server, and Stop takes listLock.
    if (!threadError.isEmpty()) {
        NotifyListenException(threadError);
    }
}

void TTcpListener::RunConnection(std::shared_ptr<TTcpContext> pContext)
{
    TTcpContext& context = *pContext;
    // Runs one event so that no exception leaves the thread, which would end the whole program. A
    // failure goes to onException and whatever that throws is dropped; a failing onExecute is
    // therefore called again while the connection lasts.
    auto guarded = [&](const std::function<void(TTcpContext&)>& pEvent) {
        if (!pEvent) {
            return;
        }
        try {
            pEvent(context);
        } catch (const std::exception& e) {
            if (events.onException) {
                try {
                    events.onException(context, QString::fromLocal8Bit(e.what()));
                } catch (...) {
                }
            }
        } catch (...) {
            if (events.onException) {
                try {
                    events.onException(context, QStringLiteral("unknown error"));
                } catch (...) {
                }
            }
        }
    };
    guarded(events.onConnect);
    while (context.Connected()) {
        if (events.onExecute) {
            guarded(events.onExecute);
        } else {
            context.ReadBytes(context.WaitForBytes(250));
        }
    }
    guarded(events.onDisconnect);
    // Both come before the context leaves open, so once Stop finds open empty they are done for
    // every connection.
    context.ReleaseData();
    context.CloseSocket();
    {
        std::lock_guard guard(listLock);
        // The erase compares with pContext and so must come before the move that empties it. A
        // thread cannot join itself, hence the hand-over to finished.
        std::erase(open, pContext);
        finished.push_back(std::move(pContext));
    }
    connectionEnded.notify_all();
}

void TTcpListener::ReapFinished()
{
    // The joins run without listLock, so other connections can end meanwhile. Each thread is
    // joined before done drops its context, since destroying a joinable std::thread ends the
    // program.
    std::vector<std::shared_ptr<TTcpContext>> done;
    {
        std::lock_guard guard(listLock);
        done.swap(finished);
    }
    for (const auto& context : done) {
        if (context->thread.joinable()) {
            context->thread.join();
        }
    }
}

void TTcpListener::NotifyListenException(const QString& pText)
{
    if (events.onListenException) {
        try {
            events.onListenException(pText);
        } catch (...) {
        }
    }
}

// On a listener that was never started, both waits are skipped or end at once, so the destructor
// may call this in any state.
void TTcpListener::Stop(const std::function<void()>& pWhileWaiting)
{
    if (listening.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wakeFd, &one, sizeof one);
        // The listening thread may be inside its exception event, waiting for
        // this very thread to take a log line: serve it until the thread ends.
        for (;;) {
            {
                std::unique_lock guard(listLock);
                if (connectionEnded.wait_for(guard, std::chrono::milliseconds(10), [this] { return listenEnded; })) {
                    break;
                }
            }
            if (pWhileWaiting) {
                pWhileWaiting();
            }
        }
        listening.join();
    }
    // The descriptors are closed only after the join, as the listening thread polls them until it
    // ends.
    if (listenFd >= 0) {
        close(listenFd);
        listenFd = -1;
    }
    if (wakeFd >= 0) {
        close(wakeFd);
        wakeFd = -1;
    }
    DisconnectAll();
    for (;;) {
        {
            std::unique_lock guard(listLock);
            // The lock is released before pWhileWaiting runs, so the connection threads can take
            // it to leave open.
            if (connectionEnded.wait_for(guard, std::chrono::milliseconds(10), [this] { return open.empty(); })) {
                break;
            }
        }
        if (pWhileWaiting) {
            pWhileWaiting();
        }
    }
    ReapFinished();
}

void TTcpListener::DisconnectAll()
{
    std::lock_guard guard(listLock);
    for (const auto& context : open) {
        context->Disconnect();
    }
}

QStringList TTcpListener::LocalIPAddresses()
{
    QStringList addresses;
    QString error;
    LocalIPAddresses(addresses, error);
    return addresses;
}

bool TTcpListener::LocalIPAddresses(QStringList& pAddresses, QString& pError)
{
    pAddresses.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        pError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr. An address found on several
        // interfaces is listed once.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            const QString text = AddressText(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
            if (!pAddresses.contains(text)) {
                pAddresses.append(text);
            }
        }
    }
    freeifaddrs(list);
    return true;
}
