#pragma once

#include <QString>

#include "util/EQuillonError.h"

// The entry that starts the program when the user's desktop session starts:
// a freedesktop autostart file "<value name>.desktop" in the autostart folder
// whose Exec= runs the executable. Main thread. A folder that cannot be made
// leaves everything as it is without a report; any other failure throws
// EAutostartError.
class TAutostart final
{
public:
    TAutostart(const QString& pFolder, const QString& pExecutablePath);

    // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that variable is
    // unset or not an absolute path.
    static QString DefaultFolder();

    // Removes the legacy entry "Quillon.desktop", then writes the entry named
    // pValueName when pEnabled, else removes it.
    void Sync(const QString& pValueName, bool pEnabled) const;

    // The entry's file for pValueName.
    QString EntryFile(const QString& pValueName) const;
    // The text of the entry for pValueName.
    QString EntryText(const QString& pValueName) const;
    // The Exec= value that runs pExecutablePath with no arguments: the path
    // quoted and escaped as freedesktop desktop entries require.
    static QString ExecValue(const QString& pExecutablePath);

    static const QString kLegacyValueName;  // "Quillon"

private:
    static void Remove(const QString& pFile);

    QString folder;
    QString executablePath;
};

// An autostart entry that could not be written or removed; the message names
// the file and the reason. Thrown by Sync on the main thread to its caller.
class EAutostartError final : public EQuillonError
{
public:
    explicit EAutostartError(const QString& pMessage);
};
