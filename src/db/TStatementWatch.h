#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <firebird/Interface.h>

// Cancels the database calls that outlive their deadline. A caller registers
// each call (or run of calls) on an attachment with a TGuard; when the
// deadline passes, the watch's own thread asks the client library to cancel
// the attachment's current work (fb_cancel_raise), and when the caller is
// still inside after kAbortGrace more, it closes the attachment's connection
// (fb_cancel_abort): a server that is stopped or hung never handles the first
// request, and only the second makes the waiting call return. The thread starts
// with the first registration and is joined by the destructor; it calls
// nothing but cancelOperation, under the watch's mutex, on attachments that
// each guard keeps referenced.
class TStatementWatch final
{
public:
    using TClock = std::chrono::steady_clock;

    // How long a call goes on after the cancellation before its connection is
    // closed under it.
    static constexpr std::chrono::milliseconds kAbortGrace{2000};

    TStatementWatch() = default;
    ~TStatementWatch();
    TStatementWatch(const TStatementWatch&) = delete;
    TStatementWatch& operator=(const TStatementWatch&) = delete;

    // One watched run of calls on pAttachment, from construction to
    // destruction, with the deadline pTimeout from now. The guard belongs to
    // the calling thread.
    class TGuard final
    {
    public:
        TGuard(TStatementWatch& pWatch, Firebird::IAttachment* pAttachment, std::chrono::milliseconds pTimeout);
        // Unregisters; a cancellation that the attachment may still hold for
        // its next call is withdrawn.
        ~TGuard();
        TGuard(const TGuard&) = delete;
        TGuard& operator=(const TGuard&) = delete;

        // The cancellation was asked for (the deadline passed).
        bool Cancelled() const;
        // The connection was closed by the watch.
        bool Aborted() const;
        Firebird::IAttachment* Attachment() const { return attachment; }
        std::chrono::milliseconds Timeout() const { return timeout; }

    private:
        friend class TStatementWatch;

        TStatementWatch& watch;
        Firebird::IAttachment* attachment;
        std::chrono::milliseconds timeout;
        TClock::time_point deadline;
        // Guarded by watch.mutex.
        bool cancelled = false;
        bool aborted = false;
    };

private:
    void Register(TGuard* pGuard);
    void Unregister(TGuard* pGuard);
    void Run();
    static void Cancel(Firebird::IAttachment* pAttachment, int pOption);

    mutable std::mutex mutex;
    std::condition_variable wakeUp;
    std::vector<TGuard*> guards;
    bool stopping = false;
    std::thread thread;
};
