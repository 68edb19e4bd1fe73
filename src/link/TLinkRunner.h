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

#include "link/TTcpContext.h"
#include "link/TTcpListener.h"

// The waits between attempts to reach an analyzer: the first, then each one
// twice the last, up to the cap; back to the first once a link was open.
class TBackoff final
{
public:
    using TMs = std::chrono::milliseconds;

    TBackoff(TMs pFirst, TMs pCap)
        : first(pFirst)
        , cap(std::max(pCap, pFirst))
        , next(pFirst)
    {}

    // The wait before the next attempt; the one after it doubles.
    TMs NextWait()
    {
        const TMs wait = next;
        next = std::min(next * 2, cap);
        return wait;
    }
    void Reset() { next = first; }
    TMs First() const { return first; }
    TMs Cap() const { return cap; }

private:
    TMs first;
    TMs cap;
    TMs next;
};

// The link of an analyzer that Quillon reaches itself, a serial line
// (TSerialPort) or the analyzer as a TCP server (TTcpDialer): one thread of
// its own opens it, serves it with the connection events (those the listener
// gives its connections, the same handler) as one connection for as long as
// it is open, and when it cannot be opened or is lost, waits (TBackoff) and
// opens it again, until Stop. Start and Stop belong to one controlling thread;
// Stop never waits on a blocked open or read: both watch the stop descriptor.
class TLinkRunner final
{
public:
    using TMs = std::chrono::milliseconds;

    // What one attempt opened: the connection, and whatever must live as long
    // as it (a lock file), released after it closed.
    struct TOpened
    {
        std::shared_ptr<TTcpContext> context;
        std::shared_ptr<void> keep;
    };
    // One attempt; pStopFd turns readable when the runner is stopping (an
    // attempt that waits must watch it). An empty context with pReason in
    // words when it failed.
    using TOpener = std::function<TOpened(int pStopFd, QString& pReason)>;

    struct TEvents
    {
        // The connection events of the handler (onConnect, onExecute,
        // onDisconnect, onException).
        TTcpListener::TEvents connection;
        // The link was opened (the start line).
        std::function<void(TTcpContext&)> onOpened;
        // An attempt failed, or the open link was lost, and the next attempt
        // comes after pWait: told once per change of reason.
        std::function<void(const QString& pReason, TMs pWait)> onUnavailable;
        // The link opened (true) or closed (false); on the runner's thread.
        std::function<void(bool)> onState;
    };

    TLinkRunner() = default;
    ~TLinkRunner();
    TLinkRunner(const TLinkRunner&) = delete;
    TLinkRunner& operator=(const TLinkRunner&) = delete;

    // Starts the thread; the first attempt comes at once. False with pError
    // when the thread cannot be made.
    bool Start(TOpener pOpener, TBackoff pBackoff, TEvents pEvents, QString& pError);
    bool Active() const { return thread.joinable(); }
    // Whether a link is open now.
    bool LinkOpen() const { return linkOpen.load(); }
    // Stops the attempts and the open link and waits for the thread, calling
    // pWhileWaiting about every 10 ms meanwhile (as TTcpListener::Stop).
    void Stop(const std::function<void()>& pWhileWaiting = {});

    // The waits taken since the start, in order: a test sees the back-off.
    std::vector<TMs> Waits() const;
    // Attempts made since the start.
    int Attempts() const { return attempts.load(); }

    // The reason given when an open link closes without a stop.
    static const QString kLostReason;

private:
    void Run();
    void Serve(TOpened& pOpened);
    // False when the stop came during the wait.
    bool Wait(TMs pWait);
    void Unavailable(const QString& pReason, TMs pWait);

    TOpener opener;
    TBackoff backoff{TMs(5000), TMs(60000)};
    TEvents events;
    int stopFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> linkOpen{false};
    std::atomic<int> attempts{0};
    QString lastReason;  // runner thread only

    mutable std::mutex lock;
    std::condition_variable ended;
    bool runEnded = false;                 // guarded by lock
    std::shared_ptr<TTcpContext> current;  // guarded by lock
    std::vector<TMs> waits;                // guarded by lock
    std::thread thread;
};
