#pragma once

#include <mutex>

#include <QString>

#include "config/TConfigJson.h"
#include "db/TMyDB.h"
#include "log/TLog.h"

// The process-wide context: the names derived from the executable, the main
// log, the configuration, the one database object and the lock that serialises
// every use of it. Built once on the main thread before any other thread
// exists and kept for the whole run. A configuration that cannot be loaded or
// written raises EConfigError from the constructor.
class TGlobal final
{
public:
    // pExecutablePath is the executable's path (the program start passes the
    // real one; tests a path inside a temporary folder). pInitialPassword
    // becomes the administrator password of a configuration file written anew.
    explicit TGlobal(const QString& pExecutablePath, const QString& pInitialPassword = QString());

    TGlobal(const TGlobal&) = delete;
    TGlobal& operator=(const TGlobal&) = delete;

    // The executable's file name without extension, "_", then its absolute
    // path with A to Z in lower case and every ":", "\" and "/" turned into "_".
    static QString BuildInstanceName(const QString& pExecutablePath);
    // The executable's absolute path with its extension replaced by pExtension
    // (appended when the file name has none).
    static QString ChangeFileExt(const QString& pPath, const QString& pExtension);

    const QString executablePath;
    const QString instanceName;
    const QString logFileName;
    const QString configFileName;
    TLog log;
    TConfigJson config;
    // Taken around each use of myDB; may be held while a log file is written,
    // never taken while lockEscrita is held.
    std::mutex dbLock;
    TMyDB myDB;
};
