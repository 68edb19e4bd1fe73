#pragma once

#include <QString>

#include "util/TPosixFile.h"

// The rule that one copy of the program runs per executable file name and TCP
// port, and one per configuration file: an exclusive flock() on a lock file
// named after the lock name in a folder that only this user can write to, so
// that no other user can take the lock first or put a link in its place. The
// system releases the lock when the process ends, even when it is killed.
// Built and used on the main thread.
class TSingleInstance final
{
public:
    enum class TState
    {
        Acquired,        // this process holds the lock
        AlreadyRunning,  // another process (or another holder in this one) has it
        Unavailable,     // no safe folder, or the lock file cannot be opened: error() says why; do not run
    };

    // pFolder: where the lock file lives; empty means LockFolder().
    explicit TSingleInstance(const QString& pName, const QString& pFolder = QString());
    // Releases the lock.
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    // Tries once, without waiting. Calling it again after Acquired keeps the lock.
    TState Acquire();
    void Release();

    const QString& name() const { return name_; }
    // The lock file; empty until Acquire has found its folder.
    const QString& fileName() const { return fileName_; }
    // Why the last Acquire gave Unavailable.
    const QString& error() const { return error_; }

    // "QuillonMutex_" + the executable's file name with its extension + "_" + the port.
    static QString NameFor(const QString& pExecutablePath, int pPort);
    // "QuillonConfig_" + the SHA-256 (hexadecimal) of the canonical path of
    // pConfigFile: every copy that uses one file shares the name, whatever its
    // port or the path it was given. The file must exist.
    static QString ConfigNameFor(const QString& pConfigFile);
    // $XDG_RUNTIME_DIR when it is a folder of this user's that no one else can
    // write to; else quillon-<uid> in the temporary folder, made with mode
    // 0700 when missing. Empty when that folder is not a real folder of this
    // user's closed to everyone else; pError says why.
    static QString LockFolder(QString& pError);

private:
    QString name_;
    QString folder_;
    QString fileName_;
    QString error_;
    TPosixFile file;
    bool held = false;
};
