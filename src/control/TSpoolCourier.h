#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <QString>

class TGlobal;

// Delivers the result messages waiting in the spool on a thread of its own,
// so that a results folder on a share that hangs holds up neither the window's
// thread (which writes every connection's log lines) nor any analyzer. Each
// Wake asks for a pass: the first one also removes what saves cut short by an
// ended run left behind; a pass delivers everything that waits, a few files
// at a time, and stops early when asked to. Its lines go through the log
// function, which must accept lines from any thread. Wake and Stop are for
// the thread that owns it.
class TSpoolCourier final
{
public:
    using TLogFunction = std::function<void(const QString&)>;

    // pGlobal must outlive the courier's thread, which Stop ends or leaves
    // behind.
    TSpoolCourier(TGlobal& pGlobal, TLogFunction pDoLog);
    ~TSpoolCourier();

    TSpoolCourier(const TSpoolCourier&) = delete;
    TSpoolCourier& operator=(const TSpoolCourier&) = delete;

    // Asks for a pass and returns at once.
    void Wake();
    // Ends the courier's thread: waits for it at most pLimit, running
    // pWhileWaiting meanwhile (the log lines it hands over are written by the
    // waiting thread). A courier held up longer, in a share that does not
    // answer, is left behind and writes no line any more. Later calls do
    // nothing.
    void Stop(const std::function<void()>& pWhileWaiting, std::chrono::milliseconds pLimit);

    // Passes ended and files delivered so far (for tests).
    int Passes() const;
    int Delivered() const;

    // Files delivered between two looks at a request to stop.
    static constexpr int kFilesPerStep = 8;

private:
    // What the courier's thread shares with its owner; it may outlive both.
    struct TShared
    {
        std::mutex lock;
        std::condition_variable changed;
        bool due = false;
        bool stop = false;
        bool finished = false;
        bool logOpen = true;
        int logging = 0;  // lines being handed over now
        int passes = 0;
        int delivered = 0;
    };

    static void Run(const std::shared_ptr<TShared>& pShared, TGlobal& pGlobal, const TLogFunction& pDoLog);
    static void Log(TShared& pShared, const TLogFunction& pDoLog, const QString& pLine);
    static bool StopAsked(TShared& pShared);

    std::shared_ptr<TShared> shared;
    std::thread thread;
};
