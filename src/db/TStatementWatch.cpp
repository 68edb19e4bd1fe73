#include "TStatementWatch.h"

#include <algorithm>
#include <system_error>

#include "db/TFbClient.h"

TStatementWatch::~TStatementWatch()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wakeUp.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

TStatementWatch::TGuard::TGuard(TStatementWatch& pWatch,
                                Firebird::IAttachment* pAttachment,
                                std::chrono::milliseconds pTimeout)
    : watch(pWatch)
    , attachment(pAttachment)
    , timeout(pTimeout)
    , deadline(TClock::now() + pTimeout)
{
    if (attachment) {
        // Whatever releases the attachment meanwhile, the watch may still call it.
        attachment->addRef();
        watch.Register(this);
    }
}

TStatementWatch::TGuard::~TGuard()
{
    if (!attachment) {
        return;
    }
    watch.Unregister(this);
    // A cancellation that came when the call was already ending stays pending
    // on the attachment and would fail its next call: disabling the delivery
    // drops it. Neither request waits for an answer from the server.
    if (cancelled && !aborted) {
        Cancel(attachment, fb_cancel_disable);
        Cancel(attachment, fb_cancel_enable);
    }
    attachment->release();
}

bool TStatementWatch::TGuard::Cancelled() const
{
    std::lock_guard lock(watch.mutex);
    return cancelled;
}

bool TStatementWatch::TGuard::Aborted() const
{
    std::lock_guard lock(watch.mutex);
    return aborted;
}

void TStatementWatch::Register(TGuard* pGuard)
{
    {
        std::lock_guard lock(mutex);
        guards.push_back(pGuard);
        if (!thread.joinable()) {
            try {
                thread = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                // Without a thread the call goes unwatched, as it went before;
                // the next registration tries again.
            }
        }
    }
    wakeUp.notify_all();
}

// Taking the mutex waits for a cancellation in progress on this guard's
// attachment, so the caller never releases the attachment under the watch.
void TStatementWatch::Unregister(TGuard* pGuard)
{
    std::lock_guard lock(mutex);
    guards.erase(std::remove(guards.begin(), guards.end(), pGuard), guards.end());
}

void TStatementWatch::Run()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        const TClock::time_point now = TClock::now();
        TClock::time_point next = TClock::time_point::max();
        for (TGuard* guard : guards) {
            if (!guard->cancelled) {
                if (now < guard->deadline) {
                    next = std::min(next, guard->deadline);
                    continue;
                }
                Cancel(guard->attachment, fb_cancel_raise);
                guard->cancelled = true;
            }
            if (!guard->aborted) {
                const TClock::time_point abortAt = guard->deadline + kAbortGrace;
                if (now < abortAt) {
                    next = std::min(next, abortAt);
                    continue;
                }
                Cancel(guard->attachment, fb_cancel_abort);
                guard->aborted = true;
            }
        }
        if (next == TClock::time_point::max()) {
            wakeUp.wait(lock);
        } else {
            wakeUp.wait_until(lock, next);
        }
    }
}

// The library reports a cancellation that finds nothing to cancel, or a
// connection already gone, as an error: there is nothing more to do then.
void TStatementWatch::Cancel(Firebird::IAttachment* pAttachment, int pOption)
{
    try {
        TFbStatus status;
        pAttachment->cancelOperation(&status, pOption);
    } catch (const EFbError&) {
    }
}
