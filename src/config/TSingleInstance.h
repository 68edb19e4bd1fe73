#pragma once

#include <QString>

#include "util/TPosixFile.h"

// The rule that one copy of the program runs per executable file name and TCP
// port: an exclusive flock() on a lock file named after the lock name in the
// user's runtime folder. The system releases the lock when the process ends,
// even when it is killed. Built and used on the main thread.
class TSingleInstance final
{
public:
    enum class TState
    {
        Acquired,        // this process holds the lock
        AlreadyRunning,  // another process (or another holder in this one) has it
        Unavailable,     // the lock file cannot be opened: run without the rule
    };

    // pFolder: where the lock file lives; empty means RuntimeFolder().
    explicit TSingleInstance(const QString& pName, const QString& pFolder = QString());
    // Releases the lock.
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    // Tries once, without waiting. Calling it again after Acquired keeps the lock.
    TState Acquire();
    void Release();

    const QString& name() const { return name_; }
    const QString& fileName() const { return fileName_; }
    // Why the last Acquire gave Unavailable.
    const QString& error() const { return error_; }

    // "QuillonMutex_" + the executable's file name with its extension + "_" + the port.
    static QString NameFor(const QString& pExecutablePath, int pPort);
    // $XDG_RUNTIME_DIR when it names a folder, else the temporary folder.
    static QString RuntimeFolder();

private:
    QString name_;
    QString fileName_;
    QString error_;
    TPosixFile file;
    bool held = false;
};
