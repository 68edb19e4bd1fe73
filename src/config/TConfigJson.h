#pragma once

#include <memory>
#include <mutex>

#include <QString>

#include "config/TConfigValues.h"
#include "util/EQuillonError.h"

// Failure to load or save the configuration file; the message names the file,
// the key and what was expected, or the system's error code and message.
class EConfigError final : public EQuillonError
{
public:
    explicit EConfigError(const QString& pMessage, int pCode = 0);
    // errno of the failed system call; 0 when the file's content is at fault.
    int Code() const { return code; }

private:
    int code;
};

// The configuration file and the settings in memory. One instance per process.
// Readers on any thread take one immutable snapshot per operation (Snapshot())
// and use only that; the window publishes a whole new set of values, then
// saves. A reader never sees a half-written value or a half-filled exam list.
class TConfigJson final
{
public:
    // Values in memory only, with the defaults; no file (for tests and tools).
    TConfigJson();
    // Create: loads pFileName, or writes a new file with the defaults and the
    // bcrypt hash of pInitialPassword (an empty adminPassword when none is
    // given; an existing file keeps its own). Throws EConfigError.
    explicit TConfigJson(const QString& pFileName, const QString& pInitialPassword = QString());

    TConfigJson(const TConfigJson&) = delete;
    TConfigJson& operator=(const TConfigJson&) = delete;

    std::shared_ptr<const TConfigValues> Snapshot() const;
    void Publish(TConfigValues pValues);
    // Writes the published values to fileName through "<fileName>.tmp". Throws EConfigError.
    void Save() const;

    const QString& fileName() const { return fileName_; }

    // The position of the first character below U+0020 (NUL included) in
    // pPath, or -1. No path setting may hold one: the system cuts a name at a
    // NUL, and the other control characters only come from a damaged file or
    // a paste gone wrong.
    static qsizetype ControlCharacterAt(const QString& pPath);

private:
    TConfigValues Load() const;

    QString fileName_;
    mutable std::mutex valuesLock;
    mutable std::mutex saveLock;  // one save at a time: both would use the same ".tmp" name
    std::shared_ptr<const TConfigValues> values;
};
