#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

#include <signal.h>

class QSocketNotifier;

// Turns termination signals into a call on the main thread's event loop. The
// signals are blocked in every thread (Block, first thing in main, before any
// thread exists, so that every thread inherits the mask) and read from a
// signalfd: no signal handler runs at all, neither ours nor the one the
// Firebird client installs on its first attachment, whose shutdown thread
// races with the end of the process.
class TSignalWatcher final
{
public:
    // Blocks pSignals in the calling thread and in every thread created after.
    static void Block(std::initializer_list<int> pSignals);

    // pSignals must have been blocked with Block. Main thread, with a Qt event
    // loop; onSignal runs on it.
    TSignalWatcher(std::initializer_list<int> pSignals, std::function<void(int pSignal)> pOnSignal);
    ~TSignalWatcher();
    TSignalWatcher(const TSignalWatcher&) = delete;
    TSignalWatcher& operator=(const TSignalWatcher&) = delete;

    // "SIGTERM", "SIGINT", "SIGHUP"; "?" for any other.
    static const char* Name(int pSignal);

private:
    void Drain();

    std::function<void(int)> onSignal;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
};
