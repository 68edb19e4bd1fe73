#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QString>
#include <QStringList>

#include "config/TAllowedHosts.h"
#include "link/TRefusalLimiter.h"
#include "link/TTcpContext.h"

struct sockaddr_in;

// The listening socket and its connections: a listening thread accepts, and
// every connection gets a thread of its own that runs OnConnect, then OnExecute
// again and again while the connection is open, then OnDisconnect, and finally
// frees the connection's context together with the object in its data slot.
// Start and Stop belong to one controlling thread; the list of open
// connections may be locked from any thread. A connection the admission
// rules refuse is closed as soon as it is accepted and reported through
// onRefuse, at most once a minute per reason and address.
class TTcpListener final
{
public:
    enum class TRefusal
    {
        Limit,  // the connection limit, or the descriptors kept free
        Host    // not an allowed address
    };

    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    struct TAdmission
    {
        int maxConnections = 0;  // 0: no limit but the descriptors
        TAllowedHosts allowedHosts;
        TClock clock;  // for the once-a-minute reports; empty: the steady clock
    };

    // Descriptors a connection must leave free for result files, logs and
    // the database.
    static constexpr long kReservedDescriptors = 64;
    // The wait before an accept that failed is tried again.
    static constexpr int kAcceptRetryMs = 100;

    struct TEvents
    {
        std::function<void(TTcpContext&)> onConnect;
        std::function<void(TTcpContext&)> onExecute;
        std::function<void(TTcpContext&)> onDisconnect;
        std::function<void(TTcpContext&, const QString&)> onException;
        std::function<void(const QString&)> onListenException;
        // The peer address, why, and the limit reached (Limit only).
        std::function<void(const QString&, TRefusal, int)> onRefuse;
    };

    // The open connections while the guard lives. Do not wait for a connection
    // thread while holding it.
    class TLockedList
    {
    public:
        const std::vector<std::shared_ptr<TTcpContext>>& contexts() const { return list; }

    private:
        friend class TTcpListener;
        TLockedList(std::mutex& pLock, const std::vector<std::shared_ptr<TTcpContext>>& pList)
            : guard(pLock)
            , list(pList)
        {}
        std::unique_lock<std::mutex> guard;
        const std::vector<std::shared_ptr<TTcpContext>>& list;
    };

    TTcpListener() = default;
    ~TTcpListener();

    TTcpListener(const TTcpListener&) = delete;
    TTcpListener& operator=(const TTcpListener&) = delete;

    // Set while the listener is stopped.
    void SetEvents(TEvents pEvents) { events = std::move(pEvents); }
    // Set while the listener is stopped.
    void SetAdmission(TAdmission pAdmission) { admission = std::move(pAdmission); }
    // Accepts that failed since the start: a test sees the retries.
    int AcceptFailures() const { return acceptFailures.load(); }

    // Listens on pBindAddress ("0.0.0.0" or empty for every local address) and
    // pPort (0: the system chooses; see Port()). False with pError on failure.
    bool Start(const QString& pBindAddress, quint16 pPort, QString& pError);
    bool Active() const { return listening.joinable(); }
    quint16 Port() const { return port; }

    // Closes the listening socket and every connection and waits for the
    // listening thread and every connection thread to end. While waiting for
    // any of them it calls pWhileWaiting about every 10 ms: a caller whose log
    // function makes those threads wait for the caller's own thread passes
    // what runs those waiting calls.
    void Stop(const std::function<void()>& pWhileWaiting = {});

    // Asks every open connection to close, without waiting.
    void DisconnectAll();

    TLockedList LockList() { return TLockedList(listLock, open); }

    // IPv4 addresses of this machine's interfaces, loopback included.
    static QStringList LocalIPAddresses();
    // The same; false with the system's reason in pError when the interfaces
    // cannot be listed.
    static bool LocalIPAddresses(QStringList& pAddresses, QString& pError);

private:
    void ListenLoop();
    void ListenPasses();
    // Gives the accepted socket pFd a context and a thread of its own.
    void StartConnection(int pFd, const sockaddr_in& pPeer);
    // False, with the socket closed and the refusal reported, when the
    // admission rules refuse the accepted socket pFd.
    bool Admit(int pFd, const QString& pPeer);
    void Refuse(int pFd, const QString& pPeer, TRefusal pWhy, int pLimit);
    void RunConnection(std::shared_ptr<TTcpContext> pContext);
    void ReapFinished();
    void NotifyListenException(const QString& pText);

    TEvents events;
    TAdmission admission;
    TRefusalLimiter refusals;  // listening thread only
    std::atomic<int> acceptFailures{0};
    int listenFd = -1;
    int wakeFd = -1;
    quint16 port = 0;
    std::thread listening;

    std::mutex listLock;
    std::condition_variable connectionEnded;             // also told when the listening thread ends
    bool listenEnded = false;                            // guarded by listLock
    std::vector<std::shared_ptr<TTcpContext>> open;      // guarded by listLock
    std::vector<std::shared_ptr<TTcpContext>> finished;  // guarded by listLock
};
