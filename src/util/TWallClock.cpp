#include "util/TWallClock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {

// Read at every log line: while no test clock is set, a reading costs one
// atomic load and no lock.
std::atomic<bool> gReplaced{false};
std::mutex gLock;
std::shared_ptr<const TWallClock::TFunction> gClock;  // guarded by gLock

}  // namespace

QDateTime TWallClock::CurrentDateTime()
{
    if (std::optional<QDateTime> now = TestDateTime()) {
        return *now;
    }
    return QDateTime::currentDateTime();
}

std::optional<QDateTime> TWallClock::TestDateTime()
{
    if (!gReplaced.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    std::shared_ptr<const TFunction> clock;
    {
        std::lock_guard guard(gLock);
        clock = gClock;
    }
    // Called outside the lock: a clock may read the time itself.
    if (!clock) {
        return std::nullopt;
    }
    return (*clock)();
}

void TWallClock::SetTestClock(TFunction pClock)
{
    std::shared_ptr<const TFunction> next = pClock ? std::make_shared<const TFunction>(std::move(pClock)) : nullptr;
    std::lock_guard guard(gLock);
    gClock.swap(next);
    gReplaced.store(gClock != nullptr, std::memory_order_release);
}
