#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

// Hands work from any thread to the main thread's event loop: Post queues a
// function, and the main thread runs the queued ones, in order, the next time
// its event loop turns. The queue is a std::mutex and an eventfd, not Qt's
// posted events, so ThreadSanitizer sees every hand-over (Qt's own locks are
// invisible to it). Made and destroyed on the main thread; what is still
// queued at destruction is dropped unrun.
class TMainThreadPost final
{
public:
    TMainThreadPost();
    ~TMainThreadPost();
    TMainThreadPost(const TMainThreadPost&) = delete;
    TMainThreadPost& operator=(const TMainThreadPost&) = delete;

    // Any thread.
    void Post(std::function<void()> pWork);
    // Main thread: runs what is queued now (the event loop's turn does it too).
    void RunQueued();

private:
    int wakeFd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::mutex lock;
    std::deque<std::function<void()>> queued;  // guarded by lock
};
