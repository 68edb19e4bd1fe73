#include "TResultFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/TPosixFile.h"
#include "util/TString.h"
#include "util/TTextCodec.h"
#include "util/TWallClock.h"

namespace {

// The longest file name (not path) Linux file systems accept, in bytes.
constexpr qsizetype kMaxNameBytes = 255;

// The nine characters a Windows file name cannot hold, and NUL, which would
// end the name early on Linux.
const QString kForbidden = QStringLiteral(u"\\/:*?\"<>|") + QChar(u'\0');

// A temporary file of this program: this, the host, "-", the process id, "-",
// a random hexadecimal number, then kTemporaryEnding. Hidden and without
// ".astm", so that no importer picks it up.
constexpr char kTemporaryPrefix[] = ".quillon-";
constexpr char kTemporaryEnding[] = ".tmp";
// The longest host name Linux gives (HOST_NAME_MAX).
constexpr qsizetype kMaxHostBytes = 64;

std::atomic<TResultFile::TLinkFunction> gLink{nullptr};
std::atomic<TResultFile::TLinkFunction> gNoReplaceRename{nullptr};
std::atomic<TResultFile::TFolderSyncFunction> gFolderSync{nullptr};

int RenameNoReplace(const char* pFrom, const char* pTo)
{
    return ::renameat2(AT_FDCWD, pFrom, AT_FDCWD, pTo, RENAME_NOREPLACE);
}

bool NoReplaceUnsupported(int pErrno)
{
    return pErrno == EINVAL || pErrno == ENOSYS || pErrno == EOPNOTSUPP;
}

QByteArray Encoded(const QString& pPath)
{
    return QFile::encodeName(pPath);
}

// link(2) fails this way where the file system has no hard links (FAT, some
// network shares).
bool LinksUnsupported(int pErrno)
{
    return pErrno == EPERM || pErrno == EOPNOTSUPP || pErrno == ENOSYS;
}

bool Exists(const QString& pPath)
{
    struct stat info;
    // lstat does not follow symbolic links, so a dangling link also counts as a taken name, just
    // as it does for link(2) and O_EXCL.
    return lstat(Encoded(pPath).constData(), &info) == 0;
}

// This machine's name as temporary file names carry it.
QByteArray OwnHost()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
    }
    return TResultFile::TemporaryHostName(name);
}

// Writes pContent to a fresh temporary file in pDirectory, flushed to the
// disk; pTemporary names it. The name carries the host and the process, so
// that what a crash leaves is told from what another run, on this machine or
// another one sharing the folder, is writing. A name that exists already is
// drawn again, 16 times at most. Returns 0 or the errno of the step that
// failed.
int WriteTemporary(const QByteArray& pDirectory, const QByteArray& pContent, QByteArray& pTemporary)
{
    const QByteArray owner = pDirectory + kTemporaryPrefix + OwnHost() + '-' + QByteArray::number(getpid()) + '-';
    TNewFileResult written;
    for (int attempt = 0; attempt < 16; ++attempt) {
        pTemporary = owner + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + kTemporaryEnding;
        written = WriteNewFile(pTemporary, pContent, 0666);
        if (written.step != TNewFileResult::TStep::Create || written.error != EEXIST) {
            break;
        }
    }
    if (!written.Ok()) {
        if (written.step != TNewFileResult::TStep::Create) {
            unlink(pTemporary.constData());
        }
        return written.error;
    }
    return 0;
}

// The ways a folder refuses an unnamed file (O_TMPFILE): a file system or
// kernel without it.
bool UnnamedUnsupported(int pErrno)
{
    return pErrno == EOPNOTSUPP || pErrno == EISDIR || pErrno == EINVAL || pErrno == ENOSYS;
}

// What SaveUnnamed gives where the folder or /proc cannot do it.
constexpr int kUnnamedUnsupported = -1;

// How many names one save tries past the one it was given: other
// connections saving the same sample at once take a few; a folder (a share)
// that reports every name as taken is not asked for ever.
constexpr int kNameTries = 100;

// Moves pFileName on to the next suffix after a name found taken; false once
// pTries names were tried.
bool NextName(TResultFileName& pFileName, int& pTries)
{
    if (++pTries >= kNameTries) {
        return false;
    }
    ++pFileName.counter;
    return true;
}

// Writes pContent to a file without a name in pDirectory, flushed to the disk,
// and links it under the name of pFileName, taking the next suffix while that
// name exists. A crash at any instant leaves either nothing or the whole file
// under its name. Returns 0, the errno of the step that failed, or
// kUnnamedUnsupported.
int SaveUnnamed(const QByteArray& pDirectory, TResultFileName& pFileName, const QByteArray& pContent)
{
    TPosixFile file = TPosixFile::Open(pDirectory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (!file.IsOpen()) {
        return UnnamedUnsupported(file.Error()) ? kUnnamedUnsupported : file.Error();
    }
    if (const int error = file.WriteAll(pContent); error != 0) {
        return error;
    }
    if (const int error = file.Sync(); error != 0) {
        return error;
    }
    // linkat(AT_EMPTY_PATH) would need CAP_DAC_READ_SEARCH; the descriptor's
    // entry under /proc links the same file without it.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(file.Get());
    int tries = 0;
    for (;;) {
        const QByteArray path = Encoded(pFileName.Path());
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        const int error = errno;
        if (error == EEXIST && NextName(pFileName, tries)) {
            continue;
        }
        // No /proc, or no hard links on this file system.
        return error == ENOENT || LinksUnsupported(error) ? kUnnamedUnsupported : error;
    }
}

// How the written file is put under its name, best first: a hard link, then
// a rename that never replaces a file (both show the file whole or not at
// all), then an exclusive create under the final name.
enum class TPlacing
{
    Link,
    Rename,
    Create,
};

// Writes pContent under its final name: the file is never overwritten, but
// seen while written. A file made but not filled is removed.
TNewFileResult CreateUnderName(const QByteArray& pPath, const QByteArray& pContent)
{
    const TNewFileResult created = WriteNewFile(pPath, pContent, 0666);
    if (created.step != TNewFileResult::TStep::Create && created.error != 0) {
        unlink(pPath.constData());
    }
    return created;
}

// Puts the temporary file (or, where neither a link nor a rename can, a copy
// of pContent) under the name of pFileName, taking the next suffix while that
// name exists. Returns 0 or the errno of the way that failed; pRenamed tells
// whether the temporary file is gone under the new name.
int PlaceUnderName(const QByteArray& pTemporary, TResultFileName& pFileName, const QByteArray& pContent, bool& pRenamed)
{
    const TResultFile::TLinkFunction linkFunction = gLink.load() != nullptr ? gLink.load() : &::link;
    const TResultFile::TLinkFunction renameFunction =
        gNoReplaceRename.load() != nullptr ? gNoReplaceRename.load() : &RenameNoReplace;
    TPlacing placing = TPlacing::Link;
    int tries = 0;
    for (;;) {
        const QByteArray path = Encoded(pFileName.Path());
        if (placing == TPlacing::Create) {
            const TNewFileResult created = CreateUnderName(path, pContent);
            if (created.step == TNewFileResult::TStep::Create && created.error == EEXIST
                && NextName(pFileName, tries)) {
                continue;
            }
            return created.error;
        }
        const bool link = placing == TPlacing::Link;
        if ((link ? linkFunction : renameFunction)(pTemporary.constData(), path.constData()) == 0) {
            pRenamed = !link;
            return 0;
        }
        const int error = errno;
        if (error == EEXIST && NextName(pFileName, tries)) {
            continue;
        }
        if (!(link ? LinksUnsupported(error) : NoReplaceUnsupported(error))) {
            return error;
        }
        // The next way, for the same name.
        placing = link ? TPlacing::Rename : TPlacing::Create;
    }
}

// The named way: a temporary file, put under the name of pFileName. Returns 0
// or the errno of the step that failed; the temporary file is gone either way.
int SaveNamed(const QByteArray& pDirectory, TResultFileName& pFileName, const QByteArray& pContent)
{
    QByteArray temporary;
    if (const int error = WriteTemporary(pDirectory, pContent, temporary); error != 0) {
        return error;
    }
    bool renamed = false;
    const int error = PlaceUnderName(temporary, pFileName, pContent, renamed);
    if (!renamed) {
        unlink(temporary.constData());
    }
    return error;
}

// Flushes the entries of pDirectory: 0, or the errno of a flush that failed
// on a file system that can flush folders.
int FlushFolder(const QByteArray& pDirectory)
{
    const TResultFile::TFolderSyncFunction sync = gFolderSync.load() != nullptr ? gFolderSync.load() : &SyncFolder;
    const int error = sync(pDirectory);
    return FolderSyncUnsupported(error) ? 0 : error;
}

// Flushes the folder that the name of pFileName was just made in. Where the
// flush fails the name may not outlive a power cut, and the caller keeps the
// message elsewhere: the file goes, so that the result does not come twice.
bool FlushName(const QByteArray& pDirectory, const TResultFileName& pFileName, QString& pError)
{
    const int error = FlushFolder(pDirectory);
    if (error == 0) {
        return true;
    }
    pError = ErrnoText(error);
    const QString path = pFileName.Path();
    if (unlink(Encoded(path).constData()) != 0) {
        const QString reason = ErrnoText(errno);
        pError += QStringLiteral(" (%1 não pôde ser removido: %2)").arg(path, reason);
    }
    return false;
}

bool AllOf(QByteArrayView pText, bool (*pAllowed)(char))
{
    return std::all_of(pText.begin(), pText.end(), pAllowed);
}

// The id of the process that wrote pName when pName is a temporary file of
// this program written on pHost; 0 otherwise. The host may hold "-" itself,
// so the random number and the id are read from the end.
pid_t LeftoverOwner(QByteArrayView pName, QByteArrayView pHost)
{
    const QByteArrayView prefix(kTemporaryPrefix);
    const QByteArrayView ending(kTemporaryEnding);
    if (pName.size() < prefix.size() + ending.size() || !pName.startsWith(prefix) || !pName.endsWith(ending)) {
        return 0;
    }
    const QByteArray middle = pName.sliced(prefix.size(), pName.size() - prefix.size() - ending.size()).toByteArray();
    const qsizetype randomAt = middle.lastIndexOf('-');
    const qsizetype pidAt = randomAt > 0 ? middle.lastIndexOf('-', randomAt - 1) : -1;
    if (pidAt < 0 || QByteArrayView(middle).first(pidAt) != pHost) {
        return 0;
    }
    const QByteArrayView random = QByteArrayView(middle).sliced(randomAt + 1);
    const QByteArrayView pid = QByteArrayView(middle).sliced(pidAt + 1, randomAt - pidAt - 1);
    const bool randomOk = !random.isEmpty() && random.size() <= 16
                          && AllOf(random, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // As QByteArray::number writes it: no sign, no leading zero.
    const bool pidOk = !pid.isEmpty() && pid.size() <= 10 && pid.front() != '0'
                       && AllOf(pid, [](char c) { return c >= '0' && c <= '9'; });
    if (!randomOk || !pidOk) {
        return 0;
    }
    const qlonglong id = pid.toLongLong();
    return id <= std::numeric_limits<pid_t>::max() ? pid_t(id) : 0;
}

// Whether process pPid is gone. EPERM is a process of another user: it runs.
bool Ended(pid_t pPid)
{
    return kill(pPid, 0) != 0 && errno == ESRCH;
}

}  // namespace

QString TResultFileName::Path() const
{
    return directory + TResultFile::FileName(name, counter);
}

void TResultFile::SetLinkFunction(TLinkFunction pLink)
{
    gLink.store(pLink);
}

void TResultFile::SetNoReplaceRenameFunction(TLinkFunction pRename)
{
    gNoReplaceRename.store(pRename);
}

void TResultFile::SetFolderSyncFunction(TFolderSyncFunction pSync)
{
    gFolderSync.store(pSync);
}

// 5 March 2024, 14:07 gives "20240305-140703". There are no seconds, so names made from stamps of
// the same minute collide and are told apart by the counter. The C locale keeps the digits ASCII.
QString TResultFile::TimeStamp(const QDateTime& pMoment)
{
    // In the stamp's pattern language the final "mm" after the minutes is the month.
    return QLocale::c().toString(pMoment, QStringLiteral("yyyyMMdd-HHmmMM"));
}

QString TResultFile::SampleIdFromLines(const QStringList& pLines)
{
    const QString bar = QStringLiteral("|");
    QString result;
    for (const QString& rawLine : pLines) {
        const QString line = TString::Trim(rawLine);
        if (line.isEmpty()) {
            continue;
        }
        // The first plain P record ends the scan whatever its fields hold.
        if (line.startsWith(u"P|")) {
            result = TString::Coalesce({TString::GetValueFromSplit(line, bar, 5),
                                        TString::GetValueFromSplit(line, bar, 4),
                                        TString::GetValueFromSplit(line, bar, 3)});
            break;
        }
        if (line.startsWith(u"2P|") || line.startsWith(u"3P|")) {
            result =
                TString::Coalesce({TString::GetValueFromSplit(line, bar, 3), TString::GetValueFromSplit(line, bar, 4)});
            // A value under four characters stays in result but does not stop the loop, so a later
            // matching record can replace it.
            if (result.size() >= 4) {
                break;
            }
            continue;
        }
        if (line.startsWith(u"O|") || line.startsWith(u"2O|") || line.startsWith(u"3O|")) {
            result = TString::GetValueFromSplit(line, bar, 3);
            if (!result.isEmpty()) {
                break;
            }
        }
    }
    return TString::Trim(TString::RemoveChars(result, QStringLiteral("\"")));
}

QString TResultFile::NameFromSampleId(const QString& pSampleId)
{
    QString id = pSampleId.isEmpty() ? TimeStamp(TWallClock::CurrentDateTime()) : pSampleId;
    if (id.size() < 4) {
        id += u'_' + TimeStamp(TWallClock::CurrentDateTime());
    }
    QString name = TString::Trim(id);
    for (QChar& c : name) {
        if (kForbidden.contains(c)) {
            c = u'-';
        }
    }
    // A name that begins with "." is hidden on Linux, and an importer that
    // lists the folder would never see the result.
    for (QChar& c : name) {
        if (c != u'.') {
            break;
        }
        c = u'_';
    }
    return name;
}

namespace {

struct TFolderUse
{
    quint64 id;
    QString directory;
    std::chrono::steady_clock::time_point since;
};

std::mutex gFolderUsesLock;
std::vector<TFolderUse> gFolderUses;  // guarded by gFolderUsesLock
quint64 gNextFolderUse = 0;           // guarded by gFolderUsesLock
std::atomic<qint64> gStallLimitMs{TResultFile::kStallLimit.count()};

QString FolderKey(const QString& pDirectory)
{
    return QDir::cleanPath(pDirectory);
}

}  // namespace

TResultFile::TFolderGuard::TFolderGuard(const QString& pDirectory)
{
    std::lock_guard guard(gFolderUsesLock);
    id = gNextFolderUse++;
    gFolderUses.push_back({id, FolderKey(pDirectory), std::chrono::steady_clock::now()});
}

TResultFile::TFolderGuard::~TFolderGuard()
{
    std::lock_guard guard(gFolderUsesLock);
    std::erase_if(gFolderUses, [this](const TFolderUse& pUse) { return pUse.id == id; });
}

bool TResultFile::Stalled(const QString& pDirectory)
{
    const QString key = FolderKey(pDirectory);
    const auto limit = std::chrono::steady_clock::now() - StallLimit();
    std::lock_guard guard(gFolderUsesLock);
    return std::any_of(gFolderUses.begin(), gFolderUses.end(), [&](const TFolderUse& pUse) {
        return pUse.directory == key && pUse.since < limit;
    });
}

std::chrono::milliseconds TResultFile::StallLimit()
{
    return std::chrono::milliseconds(gStallLimitMs.load());
}

void TResultFile::SetStallLimit(std::chrono::milliseconds pLimit)
{
    gStallLimitMs = pLimit.count() > 0 ? pLimit.count() : kStallLimit.count();
}

QString TResultFile::DirectoryFromSetting(const QString& pSetting)
{
    return pSetting + u'/';
}

int TResultFile::CreateDirectory(const QString& pDirectory)
{
    const QByteArray path = Encoded(pDirectory);
    struct stat info;
    if ((stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode)) || mkdir(path.constData(), 0777) != 0) {
        return 0;
    }
    // The files saved in the new folder are flushed with it, but its own name
    // is an entry of the folder above.
    const int error = FlushFolder(Encoded(QFileInfo(QDir::cleanPath(pDirectory)).path()));
    if (error != 0) {
        // Made again, and flushed, by the next call.
        rmdir(path.constData());
    }
    return error;
}

QByteArray TResultFile::TemporaryHostName(QByteArrayView pHostName)
{
    QByteArray host = pHostName.first(std::min(pHostName.size(), kMaxHostBytes)).toByteArray();
    for (char& c : host) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
                          || c == '.' || c == '-';
        if (!kept) {
            c = '_';
        }
    }
    return host;
}

QString TResultFile::Suffix(int pCounter)
{
    if (pCounter == 0) {
        return QString();
    }
    return QStringLiteral("-%1").arg(pCounter, 2, 10, QLatin1Char('0'));
}

QString TResultFile::FileName(const QString& pName, int pCounter)
{
    const QString ending = Suffix(pCounter) + QStringLiteral(".astm");
    // Counter 0 leaves 250 bytes for the name, counter 1 ("-01.astm") leaves 247. A name of 200
    // "é", two bytes each, is therefore cut to 125 characters for counter 0 and to 123 for counter
    // 1.
    const qsizetype budget = kMaxNameBytes - ending.size();  // the ending is ASCII
    if (pName.toUtf8().size() <= budget) {
        return pName + ending;
    }
    qsizetype used = 0;
    qsizetype end = 0;
    while (end < pName.size()) {
        // A surrogate pair is measured and kept as one unit; cut in half, it would no longer be
        // valid text.
        const bool pair =
            pName.at(end).isHighSurrogate() && end + 1 < pName.size() && pName.at(end + 1).isLowSurrogate();
        const qsizetype next = end + (pair ? 2 : 1);
        const qsizetype bytes = QStringView(pName).sliced(end, next - end).toUtf8().size();
        if (used + bytes > budget) {
            break;
        }
        used += bytes;
        end = next;
    }
    return pName.first(end) + ending;
}

bool TResultFile::FirstFreeName(const QString& pDirectory,
                                const QString& pName,
                                TResultFileName& pFileName,
                                QString& pError)
{
    for (int counter = 0; counter <= kMaxCounter; ++counter) {
        pFileName = TResultFileName{pDirectory, pName, counter};
        if (!Exists(pFileName.Path())) {
            return true;
        }
    }
    pFileName = TResultFileName{pDirectory, pName, 0};
    // One arg() call: a "%1" in the sample identifier must stay text.
    pError = QStringLiteral("todos os %1 nomes, de %2 a %3, já existem")
                 .arg(QString::number(kMaxCounter + 1), FileName(pName, 0), FileName(pName, kMaxCounter));
    return false;
}

TResultFileName TResultFile::FirstFreeName(const QString& pDirectory, const QString& pName)
{
    TResultFileName fileName;
    QString error;
    if (!FirstFreeName(pDirectory, pName, fileName, error)) {
        fileName.counter = kMaxCounter + 1;
    }
    return fileName;
}

QByteArray TResultFile::Content(const QStringList& pLines)
{
    QByteArray content;
    for (const QString& line : pLines) {
        content += TTextCodec::EncodeAnsi(line);
        content += "\r\n";
    }
    return content;
}

bool TResultFile::Save(TResultFileName& pFileName, const QByteArray& pContent, QString& pError)
{
    const QByteArray directory = Encoded(pFileName.directory);
    // A link function set for a test stands for a file system without hard
    // links: the named way is the one under test.
    int error = gLink.load() == nullptr ? SaveUnnamed(directory, pFileName, pContent) : kUnnamedUnsupported;
    if (error == kUnnamedUnsupported) {
        error = SaveNamed(directory, pFileName, pContent);
    }
    if (error != 0) {
        pError = ErrnoText(error);
        return false;
    }
    return FlushName(directory, pFileName, pError);
}

int TResultFile::RemoveLeftovers(const QString& pDirectory)
{
    // An empty results setting names no folder; read as a path it would be the
    // working folder, and joined with "/" the root.
    if (pDirectory.isEmpty()) {
        return 0;
    }
    const QByteArray directory = Encoded(pDirectory);
    TPosixFile folder = TPosixFile::OpenFolder(directory);
    if (!folder.IsOpen()) {
        return 0;
    }
    DIR* listing = fdopendir(folder.Get());
    if (listing == nullptr) {
        return 0;
    }
    folder.Release();  // closedir() closes it
    const QByteArray host = OwnHost();
    const int fd = dirfd(listing);
    int removed = 0;
    while (const dirent* entry = readdir(listing)) {
        const pid_t owner = LeftoverOwner(entry->d_name, host);
        if (owner <= 0 || !Ended(owner)) {
            continue;
        }
        struct stat info;
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        if (unlinkat(fd, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    closedir(listing);
    if (removed > 0) {
        FlushFolder(directory);
    }
    return removed;
}
