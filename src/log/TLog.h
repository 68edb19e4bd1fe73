#pragma once

#include <mutex>

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringList>

// Serialises every access to every log file and to the counters of every TLog.
// Re-entrant; waited for only by polling (AdquirirTrava). It may be taken while
// the database lock is held, never the other way round.
extern std::recursive_mutex lockEscrita;

// Takes lockEscrita within pTimeoutMs, trying every 10 ms. On true the caller
// holds the lock and must release it.
bool AdquirirTrava(int pTimeoutMs);

// Renames a full log file to its backup name ("name.anterior.ext"), replacing an
// older backup. Returns whether the file was moved.
bool RotacionarArquivo(const QString& pFileName);

// A dated log file with the newest line first, in Windows-1252 with CR LF after
// every line, moved to one backup generation when it reaches its size limit.
// Usable from any thread. A write never fails towards the caller: failed
// attempts are retried with growing pauses, then counted as lost, and the next
// successful write reports the count in the file with the cause of the last
// failure. A rewrite goes to a new file renamed over the old one, so a failed
// one leaves the file as it was. The bytes of the last write of each file are
// kept, and used in place of reading the file while it shows (size, times,
// inode) that nobody has touched it since.
class TLog final
{
public:
    TLog(const QString& filename, int maxFileSize);

    // Writes one message with the current local time stamp, with retries.
    void make(const QString& txt);
    // Writes several messages, oldest first, as one make(txt) per message
    // would: the same bytes, attempts, pauses, lost messages and reports. While
    // nothing is being dropped, the first attempts of all of them are one
    // rewrite of the file (as few as the size limit allows).
    void make(const QStringList& txts);

    // Writes one message to any file: up to 5 attempts, no size limit, no
    // accounting of lost messages.
    static void make(const QString& filename, const QString& txt);

    // One write attempt under lockEscrita. On failure returns false and puts the
    // reason in pError (unchanged on success).
    static bool DoWrite(const QString& pFileName, const QString& pText, int pMaxFileSize, QString& pError);
    // The same, with the errno of the failure in pErrno (ETIMEDOUT when
    // lockEscrita was not obtained, EWOULDBLOCK when another process holds
    // the file).
    static bool DoWrite(const QString& pFileName, const QString& pText, int pMaxFileSize, QString& pError, int& pErrno);
    // DoWrite of several messages, oldest first, with the size limit tested
    // before each; pWritten receives how many of them are in the file.
    static bool DoWriteLines(
        const QString& pFileName, const QStringList& pTexts, int pMaxFileSize, qsizetype& pWritten, QString& pError);
    static bool DoWriteLines(const QString& pFileName,
                             const QStringList& pTexts,
                             int pMaxFileSize,
                             qsizetype& pWritten,
                             QString& pError,
                             int& pErrno);

    // Writes pBytes at the position of pFd: 0 or an errno.
    using TWriteFunction = int (*)(int pFd, QByteArrayView pBytes);
    // Replaces the write of a rewrite's new content (nullptr restores it); for
    // tests of a disk that fills up half way.
    static void SetWriteFunction(TWriteFunction pWrite);

    // How many times a write has read a log file (any TLog, any file), for
    // tests: a file nobody touched since this process wrote it is not read.
    static qint64 FileReads();

    // Size of the file in bytes, or -1 when it cannot be found.
    static qint64 FileSize(const QString& fileName);

    // The backup name of a log file: "dir/name.anterior.ext".
    static QString BackupFileName(const QString& pFileName);

    // The local time stamp that prefixes every message line.
    static QString TimeStamp();

    const QString& fileName() const { return file_name; }

    // Write attempts the most recent make(txt) of this log gave its message.
    int LastAttempts() const;
    // Messages given up since the last successful write.
    int DroppedMessages() const;

private:
    // make() of one message already stamped, with pAttempts attempts of which
    // the first pFailed have failed already, the last with error.
    void WriteStamped(const QString& pLine, int pAttempts, int pFailed, QString error, int code);

    QString file_name;
    int max_file_size;
    int droppedMessages = 0;  // guarded by lockEscrita
    QString lastWriteError;   // guarded by lockEscrita
    int lastWriteErrno = 0;   // guarded by lockEscrita
    int lastAttempts = 0;     // guarded by lockEscrita
};
