#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

class QSocketNotifier;

// Turns termination watchedSignals into a call on the main thread's event loop: the
// handler only writes the signal number into a pipe (the one thing a signal
// handler may safely do), and a QSocketNotifier on the other end calls
// onSignal. One instance per process, built on the main thread.
class TSignalWatcher final
{
public:
    TSignalWatcher(std::initializer_list<int> pSignals, std::function<void(int pSignal)> pOnSignal);
    // Restores the default action of the watchedSignals.
    ~TSignalWatcher();
    TSignalWatcher(const TSignalWatcher&) = delete;
    TSignalWatcher& operator=(const TSignalWatcher&) = delete;

    // "SIGTERM", "SIGINT", ...
    static const char* Name(int pSignal);

private:
    void Drain();

    std::function<void(int)> onSignal;
    std::unique_ptr<QSocketNotifier> notifier;
    std::vector<int> watchedSignals;
};
