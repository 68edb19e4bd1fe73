#pragma once

#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringList>

class TConfigJson;

// Result messages that could not be written to the results folder (a share
// that is away, a folder made a file) wait in a spool folder beside the
// configuration file, one file each with the bytes the result file would have
// had, and are delivered to the results folder oldest first as soon as it can
// be written again. Copies of the program under other names share the folder
// beside them, each with its own configuration and results folder: a spooled
// file carries its owner (the configuration file's base name) and only its
// owner delivers it. Several threads and processes may deliver at once: each
// spooled file is claimed by a rename before it is delivered, so it is
// delivered once. Safe from any thread; failures come back as false or as log
// lines, never as exceptions.
class TResultSpool final
{
public:
    using TLogFunction = std::function<void(const QString&)>;

    TResultSpool() = delete;

    static const QString kFolderName;  // "resultados-pendentes"

    // The spool folder (with its final "/") beside pConfig's file; empty for a
    // configuration without a file, which has no spool.
    static QString FolderOf(const TConfigJson& pConfig);
    // The owner that pConfig's results are spooled under.
    static QString OwnerOf(const TConfigJson& pConfig);

    // Writes pContent as pOwner's newest spooled file, creating the folder when
    // needed; pPath names the file written. The file and its name are on the
    // disk when it gives true (TResultFile::Save); on false, pError says why and
    // no file is left.
    static bool
    Keep(const QString& pFolder, const QString& pOwner, const QByteArray& pContent, QString& pPath, QString& pError);

    // The paths of pOwner's files in pFolder, waiting or being delivered.
    static QStringList FilesOf(const QString& pFolder, const QString& pOwner);

    // Whether any file of pOwner waits in pFolder (claims of other deliveries
    // included).
    static bool HasPending(const QString& pFolder, const QString& pOwner);

    // Delivers the waiting files of pConfig's owner, oldest first, to the
    // results folder of pConfig's current values, named by the usual rules when
    // delivered, and logs each as a saved result; at most pMaxFiles of them when
    // it is above 0. Stops at the first file the results folder does not take
    // while the folder itself cannot be written; a file it refuses while it can
    // be written (its name, say) is logged once and passed over. A file not
    // delivered waits again in its place. pStop, when given, is asked before
    // each file: true ends the delivery there. Returns the number delivered.
    static int Deliver(const QString& pFolder,
                       const TConfigJson& pConfig,
                       const TLogFunction& pDoLog,
                       int pMaxFiles = 0,
                       const std::function<bool()>& pStop = {});
};
