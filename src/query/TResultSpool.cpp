#include "query/TResultSpool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <sys/stat.h>
#include <unistd.h>

#include "config/TConfigJson.h"
#include "query/TResultFile.h"
#include "util/TTextCodec.h"

const QString TResultSpool::kFolderName = QStringLiteral("resultados-pendentes");

namespace {

const QString kExtension = QStringLiteral(".astm");
// A claimed file: "." + its spooled name + this + the claiming process's id +
// "-" + a random part. The leading dot keeps it out of the waiting list.
const QString kClaimMark = QStringLiteral(".claim-");

std::atomic<unsigned> gSequence{0};

// Waiting files, oldest first: their names begin with the UTC time they were
// spooled and a sequence number.
QStringList Waiting(const QString& pFolder)
{
    return QDir(pFolder).entryList({u'*' + kExtension}, QDir::Files, QDir::Name);
}

bool Rename(const QString& pFrom, const QString& pTo)
{
    return ::rename(QFile::encodeName(pFrom).constData(), QFile::encodeName(pTo).constData()) == 0;
}

// A claim left by a process that ended in the middle of a delivery waits again
// under its spooled name.
void ReleaseAbandonedClaims(const QString& pFolder)
{
    const QStringList claims =
        QDir(pFolder).entryList({QStringLiteral(".*") + kClaimMark + u'*'}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& claim : claims) {
        const qsizetype mark = claim.lastIndexOf(kClaimMark);
        const QString owner = claim.mid(mark + kClaimMark.size()).section(u'-', 0, 0);
        bool isNumber = false;
        const pid_t pid = owner.toInt(&isNumber);
        if (!isNumber || pid <= 0 || pid == getpid()) {
            continue;
        }
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            Rename(pFolder + claim, pFolder + claim.mid(1, mark - 1));
        }
    }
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

bool TResultSpool::Keep(const QString& pFolder, const QByteArray& pContent, QString& pPath, QString& pError)
{
    if (pFolder.isEmpty()) {
        pError = QStringLiteral("sem pasta de espera");
        return false;
    }
    TResultFile::CreateDirectory(pFolder);
    const QString name = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmsszzz"))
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

bool TResultSpool::HasPending(const QString& pFolder)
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
    const auto now = std::chrono::steady_clock::now();
    if (KnownEmpty(pFolder, info, now)) {
        return false;
    }
    const bool pending = !QDir(pFolder)
                              .entryList({QStringLiteral("*") + kExtension, QStringLiteral(".*") + kClaimMark + u'*'},
                                         QDir::Files | QDir::Hidden)
                              .isEmpty();
    RememberListing(pFolder, info, now, !pending);
    return pending;
}

int TResultSpool::Deliver(const QString& pFolder, const TConfigJson& pConfig, const TLogFunction& pDoLog)
{
    if (pFolder.isEmpty() || !QFileInfo(pFolder).isDir()) {
        return 0;
    }
    ReleaseAbandonedClaims(pFolder);
    int delivered = 0;
    for (const QString& name : Waiting(pFolder)) {
        const QString spooled = pFolder + name;
        const QString claimed = pFolder + u'.' + name + kClaimMark + QString::number(getpid()) + u'-'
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
        TResultFileName fileName = TResultFile::FirstFreeName(
            directory, TResultFile::NameFromSampleId(TResultFile::SampleIdFromLines(lines)));
        QString error;
        if (!TResultFile::Save(fileName, content, error)) {
            Rename(claimed, spooled);
            break;
        }
        QFile::remove(claimed);
        ++delivered;
        pDoLog(QStringLiteral("*** Resultado SALVO: %1 (%2 linhas)")
                   .arg(fileName.Path(), QString::number(content.count("\r\n"))));
        pDoLog(QStringLiteral("---"));
    }
    return delivered;
}
