#pragma once

#include <chrono>

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "util/EQuillonError.h"

// A result file that could not be written; the message names the file and the
// reason. It leaves TClient::ProcessResults for the connection handler, which
// logs it.
class EResultFileError final : public EQuillonError
{
public:
    using EQuillonError::EQuillonError;
};

// Where a result file goes: the folder (with its final "/"), the cleaned name
// and the counter of its suffix (0: no suffix).
struct TResultFileName
{
    QString directory;
    QString name;
    int counter = 0;

    // directory, name (cut to fit), suffix and ".astm" joined.
    QString Path() const;
};

// The pieces of result capture: the sample identifier of a message, the file
// name rules, the content and the exclusive write. Stateless apart from the
// test seams, and safe from any thread; failures come back as false with a
// reason, never as exceptions.
class TResultFile final
{
public:
    TResultFile() = delete;

    using TLinkFunction = int (*)(const char* pFrom, const char* pTo);
    // Replaces link(2) (nullptr restores it); for tests of file systems
    // without hard links.
    static void SetLinkFunction(TLinkFunction pLink);
    // Replaces the rename that never replaces a file (renameat2 with
    // RENAME_NOREPLACE; nullptr restores it); for tests of file systems
    // without it.
    static void SetNoReplaceRenameFunction(TLinkFunction pRename);
    using TFolderSyncFunction = int (*)(const QByteArray& pFolder);
    // Replaces SyncFolder() (nullptr restores it); for tests of a folder whose
    // flush fails.
    static void SetFolderSyncFunction(TFolderSyncFunction pSync);

    // "yyyymmdd-hhnnmm" where the final "mm" is the month again.
    static QString TimeStamp(const QDateTime& pMoment);

    // The first P record's field 5, 4 or 3; else a framed 2P/3P record's field 3
    // or 4 (short ones let the scan go on); else an order record's field 3.
    // Double quotes removed, trimmed; empty when the message gives none.
    static QString SampleIdFromLines(const QStringList& pLines);

    // The name part of the file: the identifier, or a time stamp when there is
    // none, with "_" and a time stamp after a short one; trimmed, and every
    // character a file name cannot hold on Windows or Linux replaced by "-";
    // then each leading "." replaced by "_", so that no result is hidden.
    static QString NameFromSampleId(const QString& pSampleId);

    // The folder of the setting: the setting followed by "/".
    static QString DirectoryFromSetting(const QString& pSetting);

    // Marks the time one thread spends in file operations on a results folder,
    // which may be a share whose server hangs: a call into it that never
    // returns cannot be interrupted, but the others need not follow it in.
    // While any guard of a folder has stood longer than StallLimit, the folder
    // counts as stalled (Stalled). Any thread.
    class TFolderGuard final
    {
    public:
        explicit TFolderGuard(const QString& pDirectory);
        ~TFolderGuard();
        TFolderGuard(const TFolderGuard&) = delete;
        TFolderGuard& operator=(const TFolderGuard&) = delete;

    private:
        quint64 id;
    };
    static bool Stalled(const QString& pDirectory);
    static std::chrono::milliseconds StallLimit();
    // For tests; a limit of 0 ms or less restores kStallLimit.
    static void SetStallLimit(std::chrono::milliseconds pLimit);
    static constexpr std::chrono::milliseconds kStallLimit{5000};
    // Creates pDirectory when missing, one level only, and flushes the folder
    // above it. Returns 0, or the errno of a flush that failed (the new folder
    // is then removed again); a folder that cannot be made shows up at the
    // write.
    static int CreateDirectory(const QString& pDirectory);

    // A host name as a temporary file's name carries it: pHostName cut to 64
    // bytes, with every byte but A-Z, a-z, 0-9, "_", "." and "-" made "_".
    static QByteArray TemporaryHostName(QByteArrayView pHostName);

    // "" for 0, then "-01" .. "-99", "-100" ...
    static QString Suffix(int pCounter);
    // pName cut at a character boundary so that name, suffix and ".astm" fit
    // in one file name (255 bytes of UTF-8).
    static QString FileName(const QString& pName, int pCounter);

    // The last counter FirstFreeName tries: 10 000 names in all.
    static constexpr int kMaxCounter = 9999;
    // pFileName: the first counter from 0 to kMaxCounter whose file does not
    // exist yet. False when every one exists (pFileName then has counter 0),
    // with the reason in pError: a folder that full is not being emptied, and
    // a share that reports every name as taken would be asked forever.
    static bool
    FirstFreeName(const QString& pDirectory, const QString& pName, TResultFileName& pFileName, QString& pError);
    // The same without the failure, for TClientResults until it reports it:
    // when every name is taken, the counter after kMaxCounter, from which
    // Save takes the next free suffix.
    static TResultFileName FirstFreeName(const QString& pDirectory, const QString& pName);

    // Each line in Windows-1252 followed by CR LF.
    static QByteArray Content(const QStringList& pLines);

    // Writes pContent to a file in the folder, flushes it to disk and links it
    // to the name of pFileName, taking the next suffix while that name exists;
    // pFileName ends up naming the file written, so no ".astm" file is ever
    // seen half written and none is overwritten. Where the folder allows it the
    // file has no name until then (O_TMPFILE), and a crash leaves nothing
    // behind; elsewhere it is a hidden temporary file, removed in every case
    // but a crash. Then the folder is flushed: true only once the name
    // is on the disk, or the folder's file system cannot flush folders at all
    // (FolderSyncUnsupported). A flush that fails otherwise removes the file
    // again and gives false with the reason, as every other failure does.
    static bool Save(TResultFileName& pFileName, const QByteArray& pContent, QString& pError);

    // Removes from pDirectory (with its final "/") the temporary files that a
    // run of this program on this host left when it ended in the middle of a
    // save: regular files named as Save names them, whose host is this one and
    // whose process no longer runs. The files of other hosts sharing the
    // folder, of running processes, and every other entry stay; an empty
    // pDirectory removes nothing. Flushes the folder when something went and
    // returns how many went; a folder that cannot be listed gives 0.
    static int RemoveLeftovers(const QString& pDirectory);
};
