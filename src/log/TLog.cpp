#include "TLog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <QDateTime>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/TPosixFile.h"
#include "util/TTextCodec.h"
#include "util/TWallClock.h"

std::recursive_mutex lockEscrita;

namespace {

constexpr int kWriteLockTimeoutMs = 5000;
constexpr int kCounterLockTimeoutMs = 200;
constexpr int kAttempts = 5;
constexpr int kPauseStepMs = 40;

// How often a pass opens the log file again when the name has moved on to
// another file between its open and its lock.
constexpr int kReopenTries = 5;

// The errno of a failed step in pErrno and its text in pError; always false.
bool Fail(int pCode, QString& pError, int& pErrno)
{
    pErrno = pCode;
    pError = pCode == EWOULDBLOCK ? QStringLiteral("the file is locked by another process") : ErrnoText(pCode);
    return false;
}

// Opens (creating) the log file for reading and rewriting, and takes a
// non-blocking exclusive flock(): another process writing the same file makes
// this attempt fail instead of overlapping with it. pFile receives the file
// even when the lock fails (closing it then is the caller's failure path).
bool OpenLocked(const QByteArray& pPath, TPosixFile& pFile, QString& pError, int& pErrno)
{
    for (int tries = 1;; ++tries) {
        TPosixFile opened = TPosixFile::Open(pPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (!opened.IsOpen()) {
            pErrno = opened.Error();
            pError = QStringLiteral("Cannot open file \"%1\". %2")
                         .arg(QString::fromLocal8Bit(pPath), ErrnoText(opened.Error()));
            return false;
        }
        pFile = std::move(opened);
        if (const int error = pFile.Lock(LOCK_EX | LOCK_NB); error != 0) {
            return Fail(error, pError, pErrno);
        }
        // A writer puts its new content under the name by rename(2) while it
        // holds the lock of the file it replaces, and a rotation moves the
        // file away: a lock won on a file the name no longer leads to keeps
        // nobody out, so the name is opened again.
        struct stat locked
        {};
        struct stat named
        {};
        if (::fstat(pFile.Get(), &locked) != 0) {
            return Fail(errno, pError, pErrno);
        }
        if (::stat(pPath.constData(), &named) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) {
            return true;
        }
        if (tries == kReopenTries) {
            return Fail(EWOULDBLOCK, pError, pErrno);
        }
    }
}

// What the last write left in a log file: the file (device, inode), its size,
// modification and change time right after the write, the length of the line
// it put first, and the bytes themselves. While the file still shows the same
// values nobody has touched it since (any write, by any program, changes the
// change time, and a new file under the name changes the inode), so the next
// write takes the bytes from here instead of reading the file again, and every
// line below the first one ends in CR LF already. Kernels that give the change
// time a fine grain once it has been read (Linux 6.13 on, for ext4, xfs, btrfs
// and tmpfs; the fstat after each write reads it) see even a change of the
// same size within the same clock tick; on older ones a change time still in
// the present tick keeps no record (WithinThisTick).
struct TWritten
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};  // no program can set it back, unlike the modification time
    qsizetype headSize = 0;
    QByteArray content;  // the file's bytes, size bytes

    bool Describes(const struct stat& pInfo) const
    {
        return device == pInfo.st_dev && inode == pInfo.st_ino && size == pInfo.st_size
               && modified.tv_sec == pInfo.st_mtim.tv_sec && modified.tv_nsec == pInfo.st_mtim.tv_nsec
               && changed.tv_sec == pInfo.st_ctim.tv_sec && changed.tv_nsec == pInfo.st_ctim.tv_nsec;
    }
};

// Whether pChanged is the coarse clock's present tick: on a kernel whose
// change times have only that grain, another program's write of the same size
// within the tick would leave the same change time, so a record taken now
// could not tell it. Such a record is not kept, and the next write reads the
// file. (A fine-grained change time is never the tick's exact value.)
bool WithinThisTick(const timespec& pChanged)
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        return true;
    }
    return now.tv_sec == pChanged.tv_sec && now.tv_nsec == pChanged.tv_nsec;
}

// Keyed by the file's path; guarded by lockEscrita.
std::map<QByteArray, TWritten>& WrittenFiles()
{
    static std::map<QByteArray, TWritten> files;
    return files;
}

std::atomic<qint64> gFileReads{0};

// Reads the whole file into pBytes from pOffset on (what stands before pOffset
// is kept); pInfo receives the file's status before the read.
bool ReadAll(int pFd, QByteArray& pBytes, qsizetype pOffset, struct stat& pInfo, QString& pError, int& pErrno)
{
    gFileReads.fetch_add(1, std::memory_order_relaxed);
    struct stat& info = pInfo;
    if (::fstat(pFd, &info) != 0) {
        return Fail(errno, pError, pErrno);
    }
    pBytes.resize(pOffset + info.st_size);
    qsizetype done = 0;
    while (pOffset + done < pBytes.size()) {
        const ssize_t n = ::pread(pFd, pBytes.data() + pOffset + done, pBytes.size() - pOffset - done, done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail(errno, pError, pErrno);
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    pBytes.truncate(pOffset + done);
    return true;
}

// True when every line of pOld already ends in CR LF and no CR or LF stands
// alone (a byte is LF exactly when the byte before it is CR): then the bytes
// are copied whole. This runs over the whole file at every write, hence SSE2.
bool HasOnlyCrLfLines(QByteArrayView pOld)
{
    const auto* data = reinterpret_cast<const unsigned char*>(pOld.data());
    const qsizetype length = pOld.size();
    if (length == 0) {
        return true;
    }
    if (length < 2 || data[length - 2] != '\r' || data[length - 1] != '\n') {
        return false;
    }
    qsizetype i = 0;
    unsigned previousIsCr = 0;
#ifdef __SSE2__
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= length; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const unsigned crMask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, cr)));
        const unsigned lfMask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
        if (lfMask != (((crMask << 1) | previousIsCr) & 0xFFFF)) {
            return false;
        }
        previousIsCr = crMask >> 15;
    }
#endif
    for (; i < length; ++i) {
        const unsigned isLf = data[i] == '\n';
        if (isLf != previousIsCr) {
            return false;
        }
        previousIsCr = data[i] == '\r';
    }
    return true;
}

// Calls pPiece(begin, length) for every line of pOld: a line ends at CR, LF or
// CR LF; a last line without an end still counts.
template <typename TPiece>
void ForEachLine(QByteArrayView pOld, TPiece pPiece)
{
    const char* data = pOld.data();
    const qsizetype length = pOld.size();
    qsizetype start = 0;
    while (start < length) {
        qsizetype end = start;
        while (end < length && data[end] != '\r' && data[end] != '\n') {
            ++end;
        }
        pPiece(data + start, end - start);
        if (end < length && data[end] == '\r' && end + 1 < length && data[end + 1] == '\n') {
            ++end;
        }
        start = end + 1;
    }
}

// The size of pOld with every line ended by CR LF.
qsizetype NormalisedSize(QByteArrayView pOld)
{
    qsizetype size = 0;
    ForEachLine(pOld, [&](const char*, qsizetype pLength) { size += pLength + 2; });
    return size;
}

// Appends the lines of pOld, each ended by CR LF, to pOut. Bytes are copied as
// they are: Windows-1252 maps every byte to a character and back, so decoding
// and encoding the old lines would give the same bytes.
void AppendLines(QByteArray& pOut, QByteArrayView pOld)
{
    ForEachLine(pOld, [&](const char* pBegin, qsizetype pLength) {
        pOut.append(pBegin, pLength);
        pOut.append("\r\n", 2);
    });
}

// Opens and locks the log file for a pass; pInfo receives the status of the
// file the pass writes.
bool OpenForPass(const QString& pFileName,
                 const QByteArray& pPath,
                 int pMaxFileSize,
                 TPosixFile& pFile,
                 struct stat& pInfo,
                 QString& pError,
                 int& pErrno)
{
    if (!OpenLocked(pPath, pFile, pError, pErrno)) {
        return false;
    }
    if (::fstat(pFile.Get(), &pInfo) != 0) {
        return Fail(errno, pError, pErrno);
    }
    // A full file moves to the backup name before the new line is written.
    // When the rename fails the older lines stay below the new one and the
    // rotation is tried again at the next line: nothing is discarded.
    if (pMaxFileSize > 0 && pInfo.st_size >= pMaxFileSize && RotacionarArquivo(pFileName)) {
        if (!OpenLocked(pPath, pFile, pError, pErrno)) {
            return false;
        }
        if (::fstat(pFile.Get(), &pInfo) != 0) {
            return Fail(errno, pError, pErrno);
        }
    }
    return true;
}

// The lines of a pass, newest first: the newest as it is, the others with
// their line ends made CR LF, as the write of the line above each would have
// left it. The old lines are read straight behind them into content, so that
// the usual file (every line ended by CR LF) is written back without another
// copy.
struct TPassBuffers
{
    QByteArray content;
    QList<QByteArray> encoded;
    QList<qsizetype> normalised;  // each message's size once its line ends are CR LF
};

// One set of buffers serves every write (they are serialised by lockEscrita):
// a fresh 300 KB allocation costs more in page faults than the copy itself.
TPassBuffers& PassBuffers()
{
    static TPassBuffers buffers;
    return buffers;
}

// Before message pK (pK > 0) the file holds message pK-1 as written, the
// earlier ones normalised, and the old lines as the first write left them,
// which is at least their present size pOld.
qint64 SizeBefore(const TPassBuffers& pPass, qsizetype pK, qint64 pOld)
{
    qint64 size = pOld + pPass.encoded.at(pK - 1).size();
    for (qsizetype i = 0; i + 1 < pK; ++i) {
        size += pPass.normalised.at(i);
    }
    return size;
}

// Encodes the messages of pTexts from pFirst on, the first always, the others
// while the file of pOldSize bytes stays below the limit before each.
void EncodePass(TPassBuffers& pPass, const QStringList& pTexts, qsizetype pFirst, int pMaxFileSize, off_t pOldSize)
{
    pPass.encoded.resize(0);
    pPass.normalised.resize(0);
    do {
        pPass.encoded.append(TTextCodec::EncodeAnsi(pTexts.at(pFirst + pPass.encoded.size())) + "\r\n");
        pPass.normalised.append(NormalisedSize(pPass.encoded.back()));
    } while (pFirst + pPass.encoded.size() < pTexts.size()
             && (pMaxFileSize <= 0 || SizeBefore(pPass, pPass.encoded.size(), pOldSize) < pMaxFileSize));
}

// Puts the encoded messages, newest first, in place of the content.
void BuildHead(TPassBuffers& pPass)
{
    pPass.content.resize(0);
    pPass.content.append(pPass.encoded.back());
    for (qsizetype i = pPass.encoded.size() - 2; i >= 0; --i) {
        AppendLines(pPass.content, pPass.encoded.at(i));
    }
}

// How many of the old bytes may hold a lone CR or LF. Only the line this
// program wrote last can, when the file is as that write left it; any other
// file is looked at whole.
qsizetype UncheckedSize(const QByteArray& pPath, const struct stat& pInfo, qsizetype pOldSize)
{
    auto& written = WrittenFiles();
    const auto known = written.find(pPath);
    return known != written.end() && known->second.Describes(pInfo) && known->second.headSize <= pOldSize
               ? known->second.headSize
               : pOldSize;
}

// The pUnchecked old bytes after pHead are normalised apart and put back in
// place: the rest of the file moves once, within the buffer.
void NormaliseOldLines(TPassBuffers& pPass, qsizetype pHead, qsizetype pUnchecked, int pMaxFileSize)
{
    QByteArray& content = pPass.content;
    QByteArray lines;
    lines.reserve(pUnchecked + pUnchecked / 2 + 2);
    AppendLines(lines, QByteArrayView(content).sliced(pHead, pUnchecked));
    content.replace(pHead, pUnchecked, lines);
    // The old lines grew: fewer of the messages may fit before the limit.
    qsizetype fit = pPass.encoded.size();
    for (qsizetype k = 1; pMaxFileSize > 0 && k < pPass.encoded.size(); ++k) {
        if (SizeBefore(pPass, k, content.size() - pHead) >= pMaxFileSize) {
            fit = k;
            break;
        }
    }
    if (fit < pPass.encoded.size()) {
        const QByteArray old = content.sliced(pHead);
        pPass.encoded.resize(fit);
        pPass.normalised.resize(fit);
        BuildHead(pPass);
        content.append(old);
    }
}

std::atomic<TLog::TWriteFunction> gWrite{nullptr};

// The name the new content replaces: the file a symbolic link leads to, so
// that the link stays.
QByteArray ReplacedName(const QByteArray& pPath)
{
    struct stat info
    {};
    if (::lstat(pPath.constData(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return pPath;
    }
    char* resolved = ::realpath(pPath.constData(), nullptr);
    if (resolved == nullptr) {
        return pPath;
    }
    QByteArray target(resolved);
    std::free(resolved);
    return target;
}

// Writes the content to a new file beside the log file, flushes it and
// renames it over the log file: a rewrite that stops half way (a full disk, a
// quota, an I/O error) leaves the old file whole, and a crash leaves the old
// file or the new one, never a cut mix. pFile stays locked throughout, so
// another writer waits for the rename and then, finding the name moved on,
// opens the new file. Remembers what the write left: while the file stays so,
// the next write looks at its newest line alone.
// A log file that may be written in a folder that may not (a file the service
// owns in a folder it does not): the content is written over the file in
// place, as the only way left, through the locked descriptor.
bool WriteInPlace(const TPosixFile& pFile, const TPassBuffers& pPass, QString& pError, int& pErrno)
{
    int error = pFile.WriteAllAt(pPass.content, 0);
    if (error == 0 && ::ftruncate(pFile.Get(), off_t(pPass.content.size())) != 0) {
        error = errno;
    }
    if (error == 0) {
        error = pFile.Sync();
    }
    return error == 0 || Fail(error, pError, pErrno);
}

bool WritePass(const QByteArray& pPath,
               const TPosixFile& pFile,
               const struct stat& pInfo,
               TPassBuffers& pPass,
               QString& pError,
               int& pErrno)
{
    auto& written = WrittenFiles();
    // The room of the former copy serves the next pass.
    QByteArray spare;
    if (const auto known = written.find(pPath); known != written.end()) {
        spare = std::move(known->second.content);
        written.erase(known);
    }
    const QByteArray target = ReplacedName(pPath);
    // One name for every attempt: what a crash left there is overwritten at
    // the next write. Only the holder of the log file's lock writes it.
    const QByteArray fresh = target + ".novo";
    const mode_t mode = pInfo.st_mode & 07777;
    TPosixFile file = TPosixFile::Open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!file.IsOpen() && (file.Error() == EACCES || file.Error() == EPERM)) {
        return WriteInPlace(pFile, pPass, pError, pErrno);
    }
    if (!file.IsOpen()) {
        pErrno = file.Error();
        pError =
            QStringLiteral("Cannot create file \"%1\". %2").arg(QString::fromLocal8Bit(fresh), ErrnoText(file.Error()));
        return false;
    }
    // The mode and owner of the file it replaces, whatever the umask or the
    // user of this process; a change refused leaves the new file's own.
    [[maybe_unused]] const int modeKept = ::fchmod(file.Get(), mode);
    if (pInfo.st_uid != ::geteuid() || pInfo.st_gid != ::getegid()) {
        [[maybe_unused]] const int ownerKept = ::fchown(file.Get(), pInfo.st_uid, pInfo.st_gid);
    }
    const TLog::TWriteFunction write = gWrite.load();
    int error = write != nullptr ? write(file.Get(), pPass.content) : file.WriteAll(pPass.content);
    if (error == 0) {
        error = file.Sync();
    }
    if (error == 0 && ::rename(fresh.constData(), target.constData()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(fresh.constData());
        return Fail(error, pError, pErrno);
    }
    // The folder is not flushed: until it is on the disk a crash leaves the
    // old file under the name, which is whole.
    struct stat info
    {};
    if (::fstat(file.Get(), &info) == 0 && info.st_size == pPass.content.size() && !WithinThisTick(info.st_ctim)) {
        // The new content stays with the record; the former copy's room
        // serves the next pass.
        written[pPath] = TWritten{info.st_dev,
                                  info.st_ino,
                                  info.st_size,
                                  info.st_mtim,
                                  info.st_ctim,
                                  pPass.encoded.back().size(),
                                  std::exchange(pPass.content, std::move(spare))};
    }
    return true;
}

// What the report of lost messages blames, from the errno of the last
// attempt that failed.
QString LostCause(int pErrno)
{
    switch (pErrno) {
    case EWOULDBLOCK:
        return QStringLiteral("arquivo em uso por outro processo");
    case ENOSPC:
        return QStringLiteral(u"sem espaço no disco");
    case EDQUOT:
        return QStringLiteral("cota de disco esgotada");
    case EACCES:
    case EPERM:
        return QStringLiteral(u"sem permissão de gravação");
    case EROFS:
        return QStringLiteral("disco somente para leitura");
    case EIO:
        return QStringLiteral(u"erro de entrada/saída no disco");
    case ENOENT:
        return QStringLiteral(u"pasta do log não encontrada");
    case ETIMEDOUT:
        return QStringLiteral(u"trava do log não liberada");
    default:
        return QStringLiteral("falha ao gravar o arquivo");
    }
}

}  // namespace

void TLog::SetWriteFunction(TWriteFunction pWrite)
{
    gWrite.store(pWrite);
}

bool AdquirirTrava(int pTimeoutMs)
{
    int waited = 0;
    for (;;) {
        if (lockEscrita.try_lock()) {
            return true;
        }
        if (waited >= pTimeoutMs) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waited += 10;
    }
}

QString TLog::BackupFileName(const QString& pFileName)
{
    const QFileInfo info(pFileName);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString prefix = pFileName.left(pFileName.size() - name.size());
    if (dot < 0) {
        return prefix + name + QStringLiteral(".anterior");
    }
    return prefix + name.left(dot) + QStringLiteral(".anterior") + name.mid(dot);
}

bool RotacionarArquivo(const QString& pFileName)
{
    const QByteArray backup = TLog::BackupFileName(pFileName).toLocal8Bit();
    // rename(2) replaces an existing backup file in one step.
    return ::rename(pFileName.toLocal8Bit().constData(), backup.constData()) == 0;
}

TLog::TLog(const QString& filename, int maxFileSize)
    : file_name(filename)
    , max_file_size(maxFileSize)
{}

QString TLog::TimeStamp()
{
    if (const std::optional<QDateTime> now = TWallClock::TestDateTime()) {
        return now->toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    }
    // The zone is read once: with TZ unset, every tzset() (which Qt's local time
    // runs at each call) looks at /etc/localtime again, and the stamp is made
    // at every line of the log. localtime_r itself does not re-read it.
    static std::once_flag zoneRead;
    std::call_once(zoneRead, [] { tzset(); });
    // The fine clock, as Qt's: time() may read a coarse one that lags a tick
    // behind at the turn of a second.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[80];
    std::snprintf(stamp,
                  sizeof stamp,
                  "%02d/%02d/%04d %02d:%02d:%02d",
                  local.tm_mday,
                  local.tm_mon + 1,
                  local.tm_year + 1900,
                  local.tm_hour,
                  local.tm_min,
                  local.tm_sec);
    return QString::fromLatin1(stamp);
}

int TLog::LastAttempts() const
{
    std::lock_guard guard(lockEscrita);
    return lastAttempts;
}

int TLog::DroppedMessages() const
{
    std::lock_guard guard(lockEscrita);
    return droppedMessages;
}

qint64 TLog::FileReads()
{
    return gFileReads.load(std::memory_order_relaxed);
}

qint64 TLog::FileSize(const QString& fileName)
{
    struct stat info
    {};
    if (::stat(fileName.toLocal8Bit().constData(), &info) != 0) {
        return -1;
    }
    return info.st_size;
}

bool TLog::DoWrite(const QString& pFileName, const QString& pText, int pMaxFileSize, QString& pError)
{
    int code = 0;
    return DoWrite(pFileName, pText, pMaxFileSize, pError, code);
}

bool TLog::DoWrite(const QString& pFileName, const QString& pText, int pMaxFileSize, QString& pError, int& pErrno)
{
    qsizetype written = 0;
    return DoWriteLines(pFileName, QStringList{pText}, pMaxFileSize, written, pError, pErrno);
}

bool TLog::DoWriteLines(
    const QString& pFileName, const QStringList& pTexts, int pMaxFileSize, qsizetype& pWritten, QString& pError)
{
    int code = 0;
    return DoWriteLines(pFileName, pTexts, pMaxFileSize, pWritten, pError, code);
}

bool TLog::DoWriteLines(const QString& pFileName,
                        const QStringList& pTexts,
                        int pMaxFileSize,
                        qsizetype& pWritten,
                        QString& pError,
                        int& pErrno)
{
    pWritten = 0;
    if (!AdquirirTrava(kWriteLockTimeoutMs)) {
        pErrno = ETIMEDOUT;
        pError = QStringLiteral("trava do log não liberada em %1 ms").arg(kWriteLockTimeoutMs);
        return false;
    }
    std::lock_guard guard(lockEscrita, std::adopt_lock);

    const QByteArray path = pFileName.toLocal8Bit();
    // Every pass writes the lines up to the one that fills the file; the next
    // pass rotates it first, as a write of that line alone would.
    while (pWritten < pTexts.size()) {
        TPosixFile file;
        struct stat info
        {};
        if (!OpenForPass(pFileName, path, pMaxFileSize, file, info, pError, pErrno)) {
            return false;
        }
        TPassBuffers& pass = PassBuffers();
        EncodePass(pass, pTexts, pWritten, pMaxFileSize, info.st_size);
        BuildHead(pass);
        const qsizetype head = pass.content.size();
        // What this process wrote last, while the file shows nobody has
        // touched it since; at any doubt, the file itself.
        const auto known = WrittenFiles().find(path);
        if (known != WrittenFiles().end() && known->second.Describes(info)
            && known->second.content.size() == info.st_size) {
            pass.content.append(known->second.content);
        } else if (!ReadAll(file.Get(), pass.content, head, info, pError, pErrno)) {
            return false;
        }
        const qsizetype oldSize = pass.content.size() - head;
        const qsizetype unchecked = UncheckedSize(path, info, oldSize);
        if (!HasOnlyCrLfLines(QByteArrayView(pass.content).sliced(head, unchecked))) {
            NormaliseOldLines(pass, head, unchecked, pMaxFileSize);
        }
        if (!WritePass(path, file, info, pass, pError, pErrno)) {
            return false;
        }
        pWritten += pass.encoded.size();
    }
    return true;
}

namespace {

QString Stamped(const QString& pTxt)
{
    return pTxt.isEmpty() ? pTxt : TLog::TimeStamp() + u'\t' + pTxt;
}

}  // namespace

void TLog::make(const QString& txt)
{
    int attempts = kAttempts;
    if (AdquirirTrava(kCounterLockTimeoutMs)) {
        if (droppedMessages > 0) {
            attempts = 1;
        }
        lockEscrita.unlock();
    }
    WriteStamped(Stamped(txt), attempts, 0, QString(), 0);
}

void TLog::make(const QStringList& txts)
{
    qsizetype next = 0;
    QString unwritten;
    QString error;
    int code = 0;
    if (txts.size() > 1 && AdquirirTrava(kCounterLockTimeoutMs)) {
        std::lock_guard guard(lockEscrita, std::adopt_lock);
        // While nothing is being dropped every message would get its first
        // attempt at once, one after the other: one attempt writes them all.
        // Holding the lock, no other write comes between.
        if (droppedMessages == 0) {
            QStringList lines;
            lines.reserve(txts.size());
            for (const QString& txt : txts) {
                lines.append(Stamped(txt));
            }
            qsizetype written = 0;
            if (DoWriteLines(file_name, lines, max_file_size, written, error, code)) {
                lastAttempts = 1;
                return;
            }
            lastWriteError = error;
            lastWriteErrno = code;
            unwritten = lines.at(written);
            next = written + 1;
        }
    }
    // The message the attempt stopped at goes on from its second attempt, and
    // each one after it is written as make(txt) writes it.
    if (next > 0) {
        WriteStamped(unwritten, kAttempts, 1, error, code);
    }
    for (; next < txts.size(); ++next) {
        make(txts.at(next));
    }
}

void TLog::WriteStamped(const QString& pLine, int pAttempts, int pFailed, QString error, int code)
{
    bool written = false;
    int made = pFailed;
    if (pFailed > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pFailed * kPauseStepMs));
    }
    for (int attempt = pFailed + 1; attempt <= pAttempts; ++attempt) {
        ++made;
        written = DoWrite(file_name, pLine, max_file_size, error, code);
        if (written) {
            break;
        }
        if (AdquirirTrava(kCounterLockTimeoutMs)) {
            lastWriteError = error;
            lastWriteErrno = code;
            lockEscrita.unlock();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt * kPauseStepMs));
    }

    int lost = 0;
    QString lastError = error;
    int lastErrno = code;
    if (AdquirirTrava(kCounterLockTimeoutMs)) {
        if (written) {
            lost = droppedMessages;
            droppedMessages = 0;
        } else {
            ++droppedMessages;
        }
        lastAttempts = made;
        lastError = lastWriteError;
        lastErrno = lastWriteErrno;
        lockEscrita.unlock();
    }

    if (written && lost > 0) {
        const QString report = TimeStamp() + u'\t'
                               + QStringLiteral("[LOG] %1 mensagem(ns) não gravada(s) -- %2. Último erro: %3")
                                     .arg(QString::number(lost), LostCause(lastErrno), lastError);
        QString ignored;
        DoWrite(file_name, report, max_file_size, ignored);
    }
}

void TLog::make(const QString& filename, const QString& txt)
{
    const QString line = txt.isEmpty() ? txt : TimeStamp() + u'\t' + txt;
    QString error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (DoWrite(filename, line, 0, error)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt * kPauseStepMs));
    }
}
