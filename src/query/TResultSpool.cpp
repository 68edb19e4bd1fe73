#include "query/TResultSpool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

#include "config/TConfigJson.h"
#include "query/TResultFile.h"
#include "util/TTextCodec.h"

const QString TResultSpool::kFolderName = QStringLiteral("resultados-pendentes");

namespace {

const QString kExtension = QStringLiteral(".astm");
// A spooled file: its owner, this, the UTC time it was spooled, a sequence
// number and a random part, then kExtension. Files spooled before owners were
// recorded begin with the time and belong to every owner.
constexpr char16_t kOwnerMark = u'~';
// A claimed file: "." + its spooled name + this + the claiming process's id +
// "-" + the process's start time + "-" + a random part. The leading dot keeps
// it out of the waiting list.
const QString kClaimMark = QStringLiteral(".claim-");
// A delivered file whose claim could not be removed: never listed again.
const QString kDeliveredMark = QStringLiteral(".entregue");

std::atomic<unsigned> gSequence{0};

// The part of a spooled name that orders it (its time), or empty when the file
// is not pOwner's.
QStringView OrderKey(QStringView pName, const QString& pOwner)
{
    if (!pName.isEmpty() && pName.front().isDigit() && !pName.contains(kOwnerMark)) {
        return pName;
    }
    if (pName.size() > pOwner.size() + 1 && pName.startsWith(pOwner) && pName.at(pOwner.size()) == kOwnerMark
        && pName.at(pOwner.size() + 1).isDigit()) {
        return pName.sliced(pOwner.size() + 1);
    }
    return {};
}

// pOwner's waiting files, oldest first.
QStringList Waiting(const QString& pFolder, const QString& pOwner)
{
    QStringList names;
    for (const QString& name : QDir(pFolder).entryList({u'*' + kExtension}, QDir::Files)) {
        if (!OrderKey(name, pOwner).isEmpty()) {
            names.append(name);
        }
    }
    std::sort(names.begin(), names.end(), [&pOwner](const QString& pA, const QString& pB) {
        return OrderKey(pA, pOwner) < OrderKey(pB, pOwner);
    });
    return names;
}

QStringList Claims(const QString& pFolder)
{
    return QDir(pFolder).entryList({QStringLiteral(".*") + kClaimMark + u'*'}, QDir::Files | QDir::Hidden, QDir::Name);
}

bool Rename(const QString& pFrom, const QString& pTo)
{
    return ::rename(QFile::encodeName(pFrom).constData(), QFile::encodeName(pTo).constData()) == 0;
}

// The start time of process pPid in clock ticks since boot, or 0 when it cannot
// be read. With the process id it names one run of a process: a later process
// given the same id (a restart in a container is process 1 again) starts later.
quint64 StartTime(pid_t pPid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pPid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray line = stat.readAll();
    // The command name, in parentheses, may hold blanks: count from behind it.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    constexpr qsizetype kStartTime = 19;  // field 22 of the line
    return fields.size() > kStartTime ? fields.at(kStartTime).toULongLong() : 0;
}

quint64 OwnStartTime()
{
    static const quint64 start = StartTime(getpid());
    return start;
}

// Whether the process that made a claim has ended: its id is gone, or another
// process has it now.
bool ClaimAbandoned(const QString& pOwner)
{
    const QStringList parts = pOwner.split(u'-');
    bool isNumber = false;
    const pid_t pid = parts.value(0).toInt(&isNumber);
    if (!isNumber || pid <= 0) {
        return false;
    }
    // Claims made before the start time was recorded: the id alone.
    const bool withStart = parts.size() >= 3;
    const quint64 start = withStart ? parts.at(1).toULongLong() : 0;
    if (pid == getpid()) {
        return withStart && start != 0 && OwnStartTime() != 0 && start != OwnStartTime();
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    if (!withStart || start == 0) {
        return false;
    }
    const quint64 running = StartTime(pid);
    return running != 0 && running != start;
}

// A claim left by a process that ended in the middle of a delivery waits again
// under its spooled name.
void ReleaseAbandonedClaims(const QString& pFolder)
{
    for (const QString& claim : Claims(pFolder)) {
        const qsizetype mark = claim.lastIndexOf(kClaimMark);
        if (ClaimAbandoned(claim.mid(mark + kClaimMark.size()))) {
            Rename(pFolder + claim, pFolder + claim.mid(1, mark - 1));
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

QStringList LinesOf(const QByteArray& pContent)
{
    QStringList lines = TTextCodec::DecodeAnsi(pContent).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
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
    TResultFile::CreateDirectory(pFolder);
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
    bool pending = !Waiting(pFolder, pOwner).isEmpty();
    for (const QString& claim : pending ? QStringList() : Claims(pFolder)) {
        pending = pending || !OrderKey(QStringView(claim).sliced(1), pOwner).isEmpty();
    }
    RememberListing(listing, info, now, !pending);
    return pending;
}

int TResultSpool::Deliver(const QString& pFolder, const TConfigJson& pConfig, const TLogFunction& pDoLog, int pMaxFiles)
{
    if (pFolder.isEmpty() || !QFileInfo(pFolder).isDir()) {
        return 0;
    }
    ReleaseAbandonedClaims(pFolder);
    const QString claimOwner = QString::number(getpid()) + u'-' + QString::number(OwnStartTime()) + u'-';
    int delivered = 0;
    for (const QString& name : Waiting(pFolder, OwnerOf(pConfig))) {
        if (pMaxFiles > 0 && delivered >= pMaxFiles) {
            break;
        }
        const QString spooled = pFolder + name;
        const QString claimed = pFolder + u'.' + name + kClaimMark + claimOwner
                                + QString::number(QRandomGenerator::global()->generate(), 16);
        if (!Rename(spooled, claimed)) {
            continue;  // another delivery took it
        }
        QFile file(claimed);
        if (!file.open(QIODevice::ReadOnly)) {
            Rename(claimed, spooled);
            break;
        }
        const QByteArray content = file.readAll();
        file.close();

        const QStringList lines = LinesOf(content);
        const QString directory = TResultFile::DirectoryFromSetting(pConfig.Snapshot()->analyzer.directoryToResults);
        TResultFile::CreateDirectory(directory);
        TResultFileName fileName =
            TResultFile::FirstFreeName(directory, TResultFile::NameFromSampleId(TResultFile::SampleIdFromLines(lines)));
        QString error;
        if (!TResultFile::Save(fileName, content, error)) {
            Rename(claimed, spooled);
            if (!CanWriteFolder(directory)) {
                break;
            }
            // The folder takes files, but not this one: the others need not wait for it.
            if (FirstRefusal(spooled)) {
                pDoLog(QStringLiteral("[ERRO] Resultado pendente %1 não pôde ser entregue em %2: %3")
                           .arg(spooled, fileName.Path(), error));
            }
            continue;
        }
        ++delivered;
        pDoLog(QStringLiteral("*** Resultado SALVO: %1 (%2 linhas)")
                   .arg(fileName.Path(), QString::number(content.count("\r\n"))));
        pDoLog(QStringLiteral("---"));
        // A claim left behind would be delivered again after a restart: if it
        // cannot be removed, it is renamed out of every listing.
        if (!QFile::remove(claimed)) {
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            if (!Rename(claimed, pFolder + u'.' + name + kDeliveredMark)) {
                pDoLog(
                    QStringLiteral("[ERRO] Resultado entregue, mas %1 não pôde ser removido: %2").arg(claimed, reason));
            }
        }
    }
    return delivered;
}
