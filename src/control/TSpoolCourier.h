#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TActivityLog;
class TGlobal;

// Delivers the result messages that wait in the spool to the results folder,
// on a thread of its own: the results folder may be a share that takes
// minutes to answer a stat(), and neither the main thread (which writes every
// analyzer's log lines) nor an analyzer's connection may wait for it.
//
// Each Wake starts a pass: the files of this program's owner, oldest first,
// until none waits or the folder stops taking them. The first pass also
// removes what saves cut short by an ended run left behind. Its log lines go
// through the activity log, so they wait for the main thread like any other.
// Stop ends the thread after the file it is delivering; a thread stuck in the
// file system is the program's stop deadline's to end.
class TSpoolCourier final
{
public:
    TSpoolCourier(TGlobal& pGlobal, TActivityLog& pActivityLog);
    ~TSpoolCourier();
    TSpoolCourier(const TSpoolCourier&) = delete;
    TSpoolCourier& operator=(const TSpoolCourier&) = delete;

    // Any thread: a pass starts as soon as the one running (if any) has ended.
    void Wake();
    // Main thread: ends the thread, writing the lines it hands over meanwhile
    // (pWhileWaiting runs between short waits). Idempotent.
    void Stop(const std::function<void()>& pWhileWaiting);

    // Passes ended and files delivered so far (for tests).
    int Passes() const { return passes.load(); }
    int Delivered() const { return delivered.load(); }

private:
    void Run();
    void Pass();
    bool StopRequested();

    TGlobal& global;
    TActivityLog& activityLog;
    std::mutex lock;
    std::condition_variable changed;
    bool woken = false;     // guarded by lock
    bool stopping = false;  // guarded by lock
    bool ended = false;     // guarded by lock
    bool firstPass = true;  // the thread's own
    std::atomic<int> passes{0};
    std::atomic<int> delivered{0};
    std::thread thread;
};
