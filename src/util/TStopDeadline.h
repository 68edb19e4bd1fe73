#pragma once

#include <chrono>

// The last word of a stop: once the program has been asked to end (a signal,
// the window closed), it ends within a few seconds whatever the network or
// the file system does. A thread stuck in a call that never returns (a share
// that hangs, a database server that accepts and never answers) can be
// neither interrupted nor joined; past the deadline the process ends without
// waiting for it, as if it had been killed, which every store is made to
// survive: a result is acknowledged only once it is on disk.
class TStopDeadline final
{
public:
    TStopDeadline() = delete;

    // The program (not a test that drives its parts) says at start that its
    // stops have a deadline; until then Arm does nothing.
    static void Enable();
    // From the first call on: when the process still runs pAfter later, one
    // line goes to standard error and the process ends with pExitCode at once
    // (_exit: no destructor runs, no thread is waited for). Later calls do
    // nothing. The watching thread touches nothing of the program.
    // Never throws.
    static void Arm(std::chrono::milliseconds pAfter, int pExitCode) noexcept;

    static constexpr std::chrono::seconds kStop{5};
};
