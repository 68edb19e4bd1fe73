#pragma once

#include <memory>
#include <vector>

#include <QString>

#include "config/TSingleInstance.h"

class TGlobal;

// The steps of the program start that the window and the headless service
// share. Main thread, before any other thread exists.
class TProgramStart final
{
public:
    TProgramStart() = delete;

    // The context of the executable pExecutablePath; null with the error text
    // in pError when the configuration cannot be loaded or written.
    static std::unique_ptr<TGlobal> BuildGlobal(const QString& pExecutablePath, QString& pError);
    // Before the first database use: the embedded engine's lock folder for a
    // user who cannot use the default one. A failure is only reported on
    // standard error: a database on a server does not need the folder.
    static void PrepareDatabaseEngine();
    // Raises the soft descriptor limit to the hard one: the usual soft limit
    // of 1024 is below what a few hundred connections with their files need,
    // and the server keeps its own limit well inside the raised one. A
    // failure is only reported on standard error.
    static void RaiseDescriptorLimit();
    // A line on standard error, in UTF-8.
    static void PrintError(const QString& pText);

    // Takes the single-instance locks of a start into pHeld: one per
    // executable name and port, one per configuration file (so that
    // quillon-passwd finds a copy whatever its port). AlreadyRunning when a
    // copy holds one; Unavailable, with pError, when one cannot be taken at
    // all: the start must end then, since nothing would keep a second copy
    // from running on the same port and files.
    static TSingleInstance::TState
    TakeInstanceLocks(const TGlobal& pGlobal, std::vector<std::unique_ptr<TSingleInstance>>& pHeld, QString& pError);

    static const QString kAlreadyRunning;  // "Este programa ja esta em execusao!"
    static constexpr int kAlreadyRunningCloseMs = 5000;
};
