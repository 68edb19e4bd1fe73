/*
 * Keeps one link open from a thread of its own: Run calls the opener, Serve drives the
 * connection's events until it disconnects, and Wait pauses for the backoff before the next
 * attempt. Stop ends this from another thread through the stopping flag, the eventfd that the
 * opener and Wait are given to watch, and a Disconnect of the current context. The lock guards
 * current, waits and runEnded, which both sides use. Start and Stop come in pairs, and a stopped
 * runner can be started again.
 */
#include "TLinkRunner.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

const QString TLinkRunner::kLostReason = QStringLiteral("conexão perdida");

namespace {

// Runs one event; what escapes it goes to onException, and what escapes that
// is dropped: a failing log line must not end the link.
template <typename TEvent, typename... TArgs>
void Guarded(const TTcpListener::TEvents& pEvents, TTcpContext* pContext, const TEvent& pEvent, TArgs&&... pArgs)
{
    // An event that was not set is skipped. With a null pContext, as Unavailable passes, an
    // exception is dropped without a report.
    if (!pEvent) {
        return;
    }
    auto report = [&](const QString& pText) {
        if (pEvents.onException && pContext != nullptr) {
            try {
                pEvents.onException(*pContext, pText);
            } catch (...) {
            }
        }
    };
    try {
        pEvent(std::forward<TArgs>(pArgs)...);
    } catch (const std::exception& e) {
        report(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        report(QStringLiteral("unknown error"));
    }
}

}  // namespace

// Does nothing after an earlier Stop. No callback runs while this waits, so an owner whose events
// wait for its own thread must call Stop with one first.
TLinkRunner::~TLinkRunner()
{
    Stop();
}

bool TLinkRunner::Start(TOpener pOpener, TBackoff pBackoff, TEvents pEvents, QString& pError)
{
    if (Active()) {
        pError = QStringLiteral("already running");
        return false;
    }
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        pError = QStringLiteral("eventfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // All of this is set before the thread exists, so Run reads it without the lock.
    opener = std::move(pOpener);
    backoff = pBackoff;
    events = std::move(pEvents);
    stopFd = fd;
    stopping = false;
    linkOpen = false;
    attempts = 0;
    lastReason.clear();
    {
        std::lock_guard guard(lock);
        runEnded = false;
        waits.clear();
        current.reset();
    }
    try {
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        // No thread will use the descriptor; with it closed, Start can be tried again.
        close(stopFd);
        stopFd = -1;
        pError = QString::fromLocal8Bit(e.what());
        return false;
    }
    return true;
}

void TLinkRunner::Run()
{
    while (!stopping.load()) {
        ++attempts;
        QString reason;
        TOpened opened;
        try {
            opened = opener(stopFd, reason);
        } catch (const std::exception& e) {
            opened = {};
            reason = QString::fromLocal8Bit(e.what());
        }
        // An attempt that ends during a stop is neither served nor reported.
        if (stopping.load()) {
            break;
        }
        if (opened.context) {
            backoff.Reset();
            // Forgetting the last reason lets the next loss be reported, even if the one before it
            // read the same.
            lastReason.clear();
            Serve(opened);
            opened = {};
            if (stopping.load()) {
                break;
            }
            reason = kLostReason;
        }
        const TMs wait = backoff.NextWait();
        Unavailable(reason.isEmpty() ? QStringLiteral("erro desconhecido") : reason, wait);
        if (!Wait(wait)) {
            break;
        }
    }
    {
        std::lock_guard guard(lock);
        runEnded = true;
    }
    ended.notify_all();
}

// onDisconnect runs while the context still has its data and socket; both are released before
// onState reports the link closed.
void TLinkRunner::Serve(TOpened& pOpened)
{
    TTcpContext& context = *pOpened.context;
    {
        std::lock_guard guard(lock);
        current = pOpened.context;
        // A stop that came while the link was opening finds it here.
        if (stopping.load()) {
            context.Disconnect();
        }
    }
    const TTcpListener::TEvents& connection = events.connection;
    Guarded(connection, &context, events.onOpened, context);
    linkOpen = true;
    Guarded(connection, &context, events.onState, true);
    Guarded(connection, &context, connection.onConnect, context);
    while (context.Connected()) {
        if (connection.onExecute) {
            Guarded(connection, &context, connection.onExecute, context);
        } else {
            // Without an execute event the input is still read, and dropped.
            context.ReadBytes(context.WaitForBytes(250));
        }
    }
    Guarded(connection, &context, connection.onDisconnect, context);
    context.ReleaseData();
    context.CloseSocket();
    linkOpen = false;
    Guarded(connection, &context, events.onState, false);
    std::lock_guard guard(lock);
    current.reset();
}

bool TLinkRunner::Wait(TMs pWait)
{
    {
        std::lock_guard guard(lock);
        waits.push_back(pWait);
    }
    const auto deadline = std::chrono::steady_clock::now() + pWait;
    for (;;) {
        // Rounded up, so that a remainder of 0.4 ms polls for 1 ms instead of ending the wait
        // early.
        const auto left = std::chrono::ceil<TMs>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return !stopping.load();
        }
        pollfd entry{stopFd, POLLIN, 0};
        // A wait of 2500 ms polls for up to 1000, 1000 and 500 ms; an interrupted poll just goes
        // round again with the time left.
        const int ready = poll(&entry, 1, int(std::min<long long>(left.count(), 1000)));
        if (ready > 0 || stopping.load()) {
            return false;
        }
    }
}

void TLinkRunner::Unavailable(const QString& pReason, TMs pWait)
{
    // Repeated failures with one reason are reported once, with the wait of the first.
    if (pReason == lastReason) {
        return;
    }
    lastReason = pReason;
    Guarded(events.connection, nullptr, events.onUnavailable, pReason, pWait);
}

void TLinkRunner::Stop(const std::function<void()>& pWhileWaiting)
{
    if (!thread.joinable()) {
        return;
    }
    // Set before the lock is taken: either Serve has published its context and it is disconnected
    // below, or Serve sees the flag when it publishes.
    stopping = true;
    const uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and also ends a poll that begins later.
    [[maybe_unused]] const auto written = write(stopFd, &one, sizeof one);
    {
        std::lock_guard guard(lock);
        if (current) {
            current->Disconnect();
        }
    }
    // The runner may be inside a log call that waits for this very thread:
    // serve it until the runner ends.
    for (;;) {
        {
            // The lock is released before pWhileWaiting runs, so the runner can go on meanwhile.
            std::unique_lock guard(lock);
            if (ended.wait_for(guard, std::chrono::milliseconds(10), [this] { return runEnded; })) {
                break;
            }
        }
        if (pWhileWaiting) {
            pWhileWaiting();
        }
    }
    thread.join();
    close(stopFd);
    stopFd = -1;
    linkOpen = false;
}

std::vector<TLinkRunner::TMs> TLinkRunner::Waits() const
{
    std::lock_guard guard(lock);
    return waits;
}
