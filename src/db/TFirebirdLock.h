#pragma once

#include <QString>

// The lock folder of the embedded Firebird engine. The engine keeps its lock
// and shared-memory files in FIREBIRD_LOCK, else in /tmp/firebird, which the
// packaged server owns (mode 0770, user firebird): a user outside group
// firebird cannot open a database file there. Arrange() gives such a user a
// private folder instead. Call it on the main thread before the first database
// use: the engine reads the variable once.
class TFirebirdLock final
{
public:
    TFirebirdLock() = delete;

    // Leaves a set FIREBIRD_LOCK alone. Otherwise, when the default folder is
    // not usable by this user, creates the private folder (mode 0700) and sets
    // FIREBIRD_LOCK to it. Returns the folder set, or empty when nothing was
    // changed; on failure pError says why and nothing is changed.
    static QString Arrange(QString& pError);

    // Whether the engine can keep its files in pFolder for this user: a real
    // folder of root's or of the firebird user's that others cannot write to,
    // with write and search access for this user (root: also a folder not made
    // yet, which the engine makes).
    static bool Usable(const QString& pFolder);
    // $XDG_RUNTIME_DIR/quillon-firebird, else quillon-firebird-<uid> in the
    // temporary folder.
    static QString PrivateFolder();

    static const QString kDefaultFolder;  // "/tmp/firebird"
};
