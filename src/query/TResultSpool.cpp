#include "query/TResultSpool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/TConfigJson.h"
#include "query/TRecentResults.h"
#include "query/TResultFile.h"
#include "util/TPosixFile.h"
#include "util/TTextCodec.h"

const QString TResultSpool::kFolderName = QStringLiteral("resultados-pendentes");

namespace {

const QString kExtension = QStringLiteral(".astm");
// A spooled file: its owner, this, the UTC time it was spooled, a sequence
// number and a random part, then kExtension.
constexpr char16_t kOwnerMark = u'~';
// A claimed file: "." + its spooled name + this + kLeaseMark + the claiming
// process's token + "-" + a random part. The leading dot keeps it out of the
// waiting list.
const QString kClaimMark = QStringLiteral(".claim-");
// A delivered file whose claim could not be removed: never listed again.
const QString kDeliveredMark = QStringLiteral(".entregue");

// Orders messages this process spools within the same millisecond.
std::atomic<unsigned> gSequence{0};

// The part of a spooled name that orders it (its time), or empty when the file
// is not pOwner's.
QStringView OrderKey(QStringView pName, const QString& pOwner)
{
    // The rest, a time and numbers, holds no owner mark: "lab~2~..." is the
    // file of "lab~2", not of "lab".
    if (pName.size() > pOwner.size() + 1 && pName.startsWith(pOwner) && pName.at(pOwner.size()) == kOwnerMark
        && pName.at(pOwner.size() + 1).isDigit() && !pName.sliced(pOwner.size() + 1).contains(kOwnerMark)) {
        return pName.sliced(pOwner.size() + 1);
    }
    return {};
}

QStringList Spooled(const QString& pFolder)
{
    return QDir(pFolder).entryList({u'*' + kExtension}, QDir::Files);
}

// pOwner's waiting files, oldest first.
QStringList Waiting(const QString& pFolder, const QString& pOwner)
{
    QStringList names = Spooled(pFolder);
    names.removeIf([&pOwner](const QString& pName) { return OrderKey(pName, pOwner).isEmpty(); });
    std::sort(names.begin(), names.end(), [&pOwner](const QString& pA, const QString& pB) {
        return OrderKey(pA, pOwner) < OrderKey(pB, pOwner);
    });
    return names;
}

const QString kClaimPattern = QStringLiteral(".*") + kClaimMark + u'*';

QStringList Claims(const QString& pFolder)
{
    return QDir(pFolder).entryList({kClaimPattern}, QDir::Files | QDir::Hidden);
}

bool Rename(const QString& pFrom, const QString& pTo)
{
    return ::rename(QFile::encodeName(pFrom).constData(), QFile::encodeName(pTo).constData()) == 0;
}

// A delivering process holds, for its whole life, an exclusive flock() on a
// file of its own in the spool folder, ".claimant-" + its token; its claims
// carry that token after kLeaseMark. The lock outlives no process, whatever
// its end, and is seen by every process on the machine, in any container:
// a claim whose claimant file is missing or can be locked by anyone else was
// abandoned.
const QString kClaimantPrefix = QStringLiteral(".claimant-");
const QString kLeaseMark = QStringLiteral("L");

std::mutex gClaimantLock;
std::map<QString, QString> gClaimants;  // spool folder -> token; guarded by gClaimantLock

// This process's token in pFolder, its claimant file made and locked at the
// first call; empty when the file cannot be made.
QString ClaimantToken(const QString& pFolder)
{
    std::lock_guard guard(gClaimantLock);
    const auto known = gClaimants.find(pFolder);
    if (known != gClaimants.end()) {
        return known->second;
    }
    const QString token =
        QString::number(getpid()) + u'-' + QString::number(QRandomGenerator::global()->generate64(), 16);
    // Made and locked under a name no other process looks at, then put in
    // place: another process never finds it unlocked.
    const QByteArray made = QFile::encodeName(pFolder + QStringLiteral(".new") + kClaimantPrefix + token);
    const QByteArray path = QFile::encodeName(pFolder + kClaimantPrefix + token);
    TPosixFile file = TPosixFile::Open(made, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (!file.IsOpen()) {
        return {};
    }
    if (file.Lock(LOCK_EX | LOCK_NB) != 0 || ::rename(made.constData(), path.constData()) != 0) {
        file.Close();
        ::unlink(made.constData());
        return {};
    }
    // The descriptor stays open, and the lock held, until the process ends.
    file.Release();
    gClaimants[pFolder] = token;
    return token;
}

// The claimant file pName in pFolder when it belongs to no running process,
// locked through the guard until it goes (an empty guard: the file is
// missing); nothing while a process holds it.
std::optional<TPosixFile> GoneClaimant(const QString& pFolder, const QString& pName)
{
    TPosixFile file = TPosixFile::Open(QFile::encodeName(pFolder + pName), O_RDWR | O_CLOEXEC);
    if (!file.IsOpen()) {
        if (file.Error() == ENOENT) {
            return TPosixFile();
        }
        return std::nullopt;
    }
    if (file.Lock(LOCK_EX | LOCK_NB) == 0) {
        return file;
    }
    return std::nullopt;
}

// A claim left by a process that ended in the middle of a delivery waits again
// under its spooled name; the claimant files of ended processes are removed
// once their claims are back.
void ReleaseAbandonedClaims(const QString& pFolder)
{
    std::map<QString, TPosixFile> gone;  // claimant file -> its descriptor, locked here (empty: missing)
    std::set<QString> alive;
    auto claimantGone = [&](const QString& pName) {
        if (alive.count(pName) != 0) {
            return false;
        }
        if (gone.count(pName) != 0) {
            return true;
        }
        if (std::optional<TPosixFile> file = GoneClaimant(pFolder, pName)) {
            gone.emplace(pName, std::move(*file));
            return true;
        }
        alive.insert(pName);
        return false;
    };
    const QStringList hidden =
        QDir(pFolder).entryList({kClaimPattern, kClaimantPrefix + u'*'}, QDir::Files | QDir::Hidden);
    for (const QString& claim : hidden) {
        if (claim.startsWith(kClaimantPrefix)) {
            continue;
        }
        const qsizetype mark = claim.lastIndexOf(kClaimMark);
        const QString claimant = claim.mid(mark + kClaimMark.size());
        const bool abandoned = claimant.startsWith(kLeaseMark)
                               && claimantGone(kClaimantPrefix + claimant.mid(kLeaseMark.size()).section(u'-', 0, 1));
        if (abandoned) {
            Rename(pFolder + claim, pFolder + claim.mid(1, mark - 1));
        }
    }
    // Claimant files without claims: processes that ended after their deliveries.
    for (const QString& name : hidden) {
        if (name.startsWith(kClaimantPrefix)) {
            claimantGone(name);
        }
    }
    for (auto& [name, file] : gone) {
        if (file.IsOpen()) {
            ::unlink(QFile::encodeName(pFolder + name).constData());
            file.Close();
        }
    }
}

// Files that a results folder which can be written refused, reported once.
std::mutex gRefusedLock;
QSet<QString> gRefused;  // guarded by gRefusedLock

bool FirstRefusal(const QString& pName)
{
    std::lock_guard guard(gRefusedLock);
    if (gRefused.contains(pName)) {
        return false;
    }
    gRefused.insert(pName);
    return true;
}

bool CanWriteFolder(const QString& pDirectory)
{
    return ::access(QFile::encodeName(pDirectory).constData(), W_OK | X_OK) == 0 && QFileInfo(pDirectory).isDir();
}

// The last listing that found a spool folder empty, with the folder's state
// then. Making, renaming or removing an entry sets the folder's modification
// and change times, so while its state is the same the folder is still empty:
// a save then costs one stat of the folder instead of a listing. Another
// process spooling into the folder changes its times as well.
struct TEmptyListing
{
    QString folder;
    struct stat info;
    std::chrono::steady_clock::time_point listed;
};

// File systems take those times from a coarse clock (a tick, two seconds on
// FAT), so an entry made within the same tick as the folder's last change may
// leave them as they were: a folder changed that recently is listed every
// time. Network shares stamp them with the server's clock, which may be off,
// and may answer a stat from attributes cached a while: a remembered listing
// is used at most a second.
constexpr std::chrono::seconds kSettled{3};
constexpr std::chrono::seconds kListingUsable{1};

std::mutex gEmptyLock;
std::optional<TEmptyListing> gEmpty;  // guarded by gEmptyLock

bool SameTime(const timespec& pA, const timespec& pB)
{
    return pA.tv_sec == pB.tv_sec && pA.tv_nsec == pB.tv_nsec;
}

bool SameState(const struct stat& pA, const struct stat& pB)
{
    return pA.st_dev == pB.st_dev && pA.st_ino == pB.st_ino && pA.st_size == pB.st_size
           && SameTime(pA.st_mtim, pB.st_mtim) && SameTime(pA.st_ctim, pB.st_ctim);
}

bool KnownEmpty(const QString& pFolder, const struct stat& pInfo, std::chrono::steady_clock::time_point pNow)
{
    std::lock_guard guard(gEmptyLock);
    return gEmpty && pNow - gEmpty->listed < kListingUsable && SameState(gEmpty->info, pInfo)
           && gEmpty->folder == pFolder;
}

void RememberListing(const QString& pFolder,
                     const struct stat& pInfo,
                     std::chrono::steady_clock::time_point pListed,
                     bool pEmpty)
{
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(pInfo.st_mtim.tv_sec) + std::chrono::nanoseconds(pInfo.st_mtim.tv_nsec)));
    const bool settled = std::chrono::system_clock::now() - modified >= kSettled;
    std::lock_guard guard(gEmptyLock);
    if (pEmpty && settled) {
        gEmpty = TEmptyListing{pFolder, pInfo, pListed};
    } else {
        gEmpty.reset();
    }
}

void ForgetListing()
{
    std::lock_guard guard(gEmptyLock);
    gEmpty.reset();
}

// Reverses TResultFile::Content. "A\r\nB\r\n" splits into "A", "B" and an empty piece after the
// last line end, which is dropped.
QStringList LinesOf(const QByteArray& pContent)
{
    QStringList lines = TTextCodec::DecodeAnsi(pContent).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// A waiting file's path, and the path it has while this process delivers it.
struct TClaim
{
    QString spooled;
    QString claimed;
};

// The bytes of a claimed file. One that cannot be opened or read whole waits
// again under its spooled name: delivered cut, it would be lost with its
// claim.
bool ReadClaimed(const TClaim& pClaim, QByteArray& pContent)
{
    QFile file(pClaim.claimed);
    if (!file.open(QIODevice::ReadOnly)) {
        Rename(pClaim.claimed, pClaim.spooled);
        return false;
    }
    const qint64 size = file.size();
    pContent = file.readAll();
    const bool whole = file.error() == QFileDevice::NoError && pContent.size() == size;
    file.close();
    if (!whole) {
        Rename(pClaim.claimed, pClaim.spooled);
        return false;
    }
    return true;
}

// What became of a claimed file: saved, back to waiting while the others go
// on, or back to waiting with the delivery stopped.
enum class TDelivery
{
    Delivered,
    PassedOver,
    Stop,
};

// Saves a claimed file's bytes in the results folder of pConfig's current
// values, under the usual name, and logs it as a saved result.
TDelivery SaveClaimed(const TClaim& pClaim,
                      const QByteArray& pContent,
                      const TConfigJson& pConfig,
                      const TResultSpool::TLogFunction& pDoLog)
{
    const QStringList lines = LinesOf(pContent);
    const QString directory = TResultFile::DirectoryFromSetting(pConfig.Snapshot()->analyzer.directoryToResults);
    const TResultFile::TFolderGuard entered(directory);
    TResultFile::CreateDirectory(directory);
    TResultFileName fileName;
    QString error;
    if (!TResultFile::FirstFreeName(
            directory, TResultFile::NameFromSampleId(TResultFile::SampleIdFromLines(lines)), fileName, error)
        || !TResultFile::Save(fileName, pContent, error)) {
        Rename(pClaim.claimed, pClaim.spooled);
        if (!CanWriteFolder(directory)) {
            return TDelivery::Stop;
        }
        // The folder takes files, but not this one: the others need not wait for it.
        if (FirstRefusal(pClaim.spooled)) {
            pDoLog(QStringLiteral("[ERRO] Resultado pendente %1 não pôde ser entregue em %2: %3")
                       .arg(pClaim.spooled, fileName.Path(), error));
        }
        return TDelivery::PassedOver;
    }
    // A repeat of the message is known under the name it has now.
    TRecentResults::Remember(directory, pContent, fileName.Path());
    pDoLog(QStringLiteral("*** Resultado SALVO: %1 (%2 linhas)")
               .arg(fileName.Path(), QString::number(pContent.count("\r\n"))));
    pDoLog(QStringLiteral("---"));
    return TDelivery::Delivered;
}

// A claim left behind would be delivered again after a restart: if it cannot
// be removed, it is renamed out of every listing.
void RemoveDelivered(const QString& pFolder,
                     const QString& pName,
                     const TClaim& pClaim,
                     const TResultSpool::TLogFunction& pDoLog)
{
    if (::unlink(QFile::encodeName(pClaim.claimed).constData()) != 0) {
        const QString reason = ErrnoText(errno);
        if (!Rename(pClaim.claimed, pFolder + u'.' + pName + kDeliveredMark)) {
            pDoLog(QStringLiteral("[ERRO] Resultado entregue, mas %1 não pôde ser removido: %2")
                       .arg(pClaim.claimed, reason));
        }
    }
}

}  // namespace

QString TResultSpool::FolderOf(const TConfigJson& pConfig)
{
    if (pConfig.fileName().isEmpty()) {
        return QString();
    }
    return QFileInfo(pConfig.fileName()).absolutePath() + u'/' + kFolderName + u'/';
}

QString TResultSpool::OwnerOf(const TConfigJson& pConfig)
{
    return QFileInfo(pConfig.fileName()).completeBaseName();
}

bool TResultSpool::Keep(
    const QString& pFolder, const QString& pOwner, const QByteArray& pContent, QString& pPath, QString& pError)
{
    if (pFolder.isEmpty()) {
        pError = QStringLiteral("sem pasta de espera");
        return false;
    }
    if (const int error = TResultFile::CreateDirectory(pFolder); error != 0) {
        pError = ErrnoText(error);
        return false;
    }
    const QString name = pOwner + kOwnerMark
                         + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmsszzz"))
                         + QStringLiteral("-%1-%2")
                               .arg(gSequence.fetch_add(1) % 1000000, 6, 10, QLatin1Char('0'))
                               .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    TResultFileName fileName{pFolder, name, 0};
    ForgetListing();
    if (!TResultFile::Save(fileName, pContent, pError)) {
        return false;
    }
    pPath = fileName.Path();
    return true;
}

QStringList TResultSpool::FilesOf(const QString& pFolder, const QString& pOwner)
{
    QStringList paths;
    for (const QString& name : Waiting(pFolder, pOwner)) {
        paths.append(pFolder + name);
    }
    for (const QString& name : Claims(pFolder)) {
        if (!OrderKey(QStringView(name).sliced(1), pOwner).isEmpty()) {
            paths.append(pFolder + name);
        }
    }
    return paths;
}

bool TResultSpool::HasPending(const QString& pFolder, const QString& pOwner)
{
    if (pFolder.isEmpty()) {
        return false;
    }
    // A folder that is missing or no folder holds nothing; one that cannot be
    // looked at cannot be listed either.
    struct stat info;
    if (stat(QFile::encodeName(pFolder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    const QString listing = pFolder + kOwnerMark + pOwner;
    const auto now = std::chrono::steady_clock::now();
    if (KnownEmpty(listing, info, now)) {
        return false;
    }
    // A claim is "." + the spooled name + the claim's mark and claimant.
    auto anyOwned = [&pOwner](const QStringList& pNames, qsizetype pFrom) {
        return std::any_of(pNames.begin(), pNames.end(), [&](const QString& pName) {
            return !OrderKey(QStringView(pName).sliced(pFrom), pOwner).isEmpty();
        });
    };
    const bool pending = anyOwned(Spooled(pFolder), 0) || anyOwned(Claims(pFolder), 1);
    RememberListing(listing, info, now, !pending);
    return pending;
}

int TResultSpool::Deliver(const QString& pFolder,
                          const TConfigJson& pConfig,
                          const TLogFunction& pDoLog,
                          int pMaxFiles,
                          const std::function<bool()>& pStop)
{
    if (pFolder.isEmpty() || !QFileInfo(pFolder).isDir()) {
        return 0;
    }
    ReleaseAbandonedClaims(pFolder);
    const QString token = ClaimantToken(pFolder);
    if (token.isEmpty()) {
        return 0;  // a folder this process cannot make a file in cannot be claimed from either
    }
    const QString claimOwner = kLeaseMark + token + u'-';
    int delivered = 0;
    for (const QString& name : Waiting(pFolder, OwnerOf(pConfig))) {
        if ((pMaxFiles > 0 && delivered >= pMaxFiles) || (pStop && pStop())) {
            break;
        }
        const TClaim claim{pFolder + name,
                           pFolder + u'.' + name + kClaimMark + claimOwner
                               + QString::number(QRandomGenerator::global()->generate(), 16)};
        if (!Rename(claim.spooled, claim.claimed)) {
            continue;  // another delivery took it
        }
        QByteArray content;
        if (!ReadClaimed(claim, content)) {
            break;
        }
        const TDelivery delivery = SaveClaimed(claim, content, pConfig, pDoLog);
        if (delivery == TDelivery::Stop) {
            break;
        }
        if (delivery == TDelivery::Delivered) {
            ++delivered;
            RemoveDelivered(pFolder, name, claim, pDoLog);
        }
    }
    return delivered;
}
