/*
 * A mutex-guarded queue carries the functions, and an eventfd watched by a QSocketNotifier wakes
 * the event loop to run them.
 */
#include "TMainThreadPost.h"

#include <cstdint>

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

TMainThreadPost::TMainThreadPost()
    : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (wakeFd < 0) {
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { RunQueued(); });
}

TMainThreadPost::~TMainThreadPost()
{
    notifier.reset();
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

void TMainThreadPost::Post(std::function<void()> pWork)
{
    {
        std::lock_guard guard(lock);
        queued.push_back(std::move(pWork));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wakeFd, &one, sizeof one);
}

void TMainThreadPost::RunQueued()
{
    // The read resets the eventfd's counter and comes before the swap, so a Post landing between
    // the two costs at most a spare wake-up; read after the swap, it could swallow the wake-up of
    // work still queued.
    uint64_t count = 0;
    [[maybe_unused]] const auto bytes = read(wakeFd, &count, sizeof count);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard guard(lock);
        work.swap(queued);
    }
    for (const std::function<void()>& item : work) {
        item();
    }
}
