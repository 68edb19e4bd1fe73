#include "query/TRecentResults.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include "config/TConfigJson.h"
#include "query/TResultFile.h"
#include "query/TResultSpool.h"
#include "util/TWallClock.h"

namespace {

constexpr qint64 kWindowMs = std::chrono::duration_cast<std::chrono::milliseconds>(TRecentResults::kWindow).count();

// The messages of one results folder. A message is known by one path and one
// time: the latest storing of it.
struct TFolder
{
    using TTimes = std::multimap<qint64, QByteArray>;  // ms since the epoch -> key, oldest first

    struct TEntry
    {
        QString path;
        TTimes::iterator at;
    };

    // Whether the files written before this process, there and in the spool,
    // have been read.
    bool resultsIndexed = false;
    bool spoolIndexed = false;
    TTimes byTime;
    QHash<QByteArray, TEntry> byKey;
    QSet<QByteArray> storing;  // keys a connection is storing now
};

std::mutex gLock;
std::condition_variable gStoringEnded;  // a key left some folder's storing
std::map<QString, TFolder> gFolders;    // absolute clean folder path -> folder; guarded by gLock

qint64 Now()
{
    return TWallClock::CurrentDateTime().toMSecsSinceEpoch();
}

// The same folder however its setting writes it ("/r", "/r/", "/x/../r").
QString FolderKey(const QString& pDirectory)
{
    return QDir::cleanPath(QDir(pDirectory).absolutePath());
}

// Whether a record line begins with its frame's number ("4R|..."), which
// the analyzer's repeat in a transmission of its own numbers differently.
bool HasFrameNumber(QByteArrayView pLine)
{
    return pLine.size() >= 3 && pLine[0] >= '0' && pLine[0] <= '7' && pLine[1] >= 'A' && pLine[1] <= 'Z'
           && pLine[2] == '|';
}

// The message's records without the numbers of the frames they came in.
QByteArray KeyOf(const QByteArray& pContent)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qsizetype size = 0;
    for (qsizetype from = 0; from < pContent.size();) {
        qsizetype end = pContent.indexOf('\n', from);
        end = end < 0 ? pContent.size() : end + 1;
        QByteArrayView line = QByteArrayView(pContent).sliced(from, end - from);
        if (HasFrameNumber(line)) {
            line = line.sliced(1);
        }
        hash.addData(line);
        size += line.size();
        from = end;
    }
    return hash.result() + '/' + QByteArray::number(size);
}

// A message stored at pAt is still a repeat's original at pNow. The window
// reaches forward as well: a clock set back, or a share whose clock is ahead,
// gives times after ours, and they are forgotten as soon as they are as far
// off as old ones.
bool InWindow(qint64 pAt, qint64 pNow)
{
    return pAt >= pNow - kWindowMs && pAt <= pNow + kWindowMs;
}

void Erase(TFolder& pFolder, TFolder::TTimes::iterator pAt)
{
    pFolder.byKey.remove(pAt->second);
    pFolder.byTime.erase(pAt);
}

// Keeps each folder's memory to kWindow on either side of pNow.
void PruneAll(qint64 pNow)
{
    for (auto& [path, folder] : gFolders) {
        while (!folder.byTime.empty() && !InWindow(folder.byTime.begin()->first, pNow)) {
            Erase(folder, folder.byTime.begin());
        }
        while (!folder.byTime.empty() && !InWindow(std::prev(folder.byTime.end())->first, pNow)) {
            Erase(folder, std::prev(folder.byTime.end()));
        }
    }
}

// The later of an earlier storing of pKey and this one stays.
void Put(TFolder& pFolder, const QByteArray& pKey, const QString& pPath, qint64 pAt)
{
    const auto known = pFolder.byKey.find(pKey);
    if (known != pFolder.byKey.end()) {
        if (known->at->first > pAt) {
            return;
        }
        Erase(pFolder, known->at);
    }
    pFolder.byKey.insert(pKey, {pPath, pFolder.byTime.emplace(pAt, pKey)});
}

struct TFound
{
    QByteArray key;
    QString path;
    qint64 at;
};

// The files of pFiles modified within kWindow of pNow, small enough to read.
// One that cannot be read is passed over: it only makes a repeat of it stored
// again.
void ReadRecent(const QFileInfoList& pFiles, qint64 pNow, std::vector<TFound>& pFound)
{
    for (const QFileInfo& info : pFiles) {
        const qint64 modified = info.lastModified().toMSecsSinceEpoch();
        if (!InWindow(modified, pNow) || info.size() > TRecentResults::kMaxIndexedBytes) {
            continue;
        }
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray content = file.read(TRecentResults::kMaxIndexedBytes + 1);
        if (file.error() != QFileDevice::NoError || content.size() > TRecentResults::kMaxIndexedBytes) {
            continue;
        }
        // A time ahead of ours (a share's clock) counts from now.
        pFound.push_back({KeyOf(content), info.filePath(), std::min(modified, pNow)});
    }
}

// At the first use of a folder in this process, what an earlier run stored
// there or in the spool within kWindow. A results folder that cannot be listed
// (a share away at the start), or that is not looked at because results wait
// in the spool, is tried again at the next use. Read outside the
// lock, so that a slow share holds up no other folder; two first uses at once
// both read, and the later times are kept.
void IndexOnce(const QString& pKey, const QString& pDirectory, const QString& pSpool, const QString& pOwner)
{
    bool results = false;
    bool spool = false;
    {
        std::lock_guard guard(gLock);
        const TFolder& folder = gFolders[pKey];
        results = !folder.resultsIndexed;
        spool = !folder.spoolIndexed;
    }
    if (!results && !spool) {
        return;
    }
    const qint64 now = Now();
    std::vector<TFound> found;
    // While results wait in the spool, a new one queues behind them without
    // touching the results folder, which may be the share that hangs: its
    // look waits until the spool is delivered. A folder another thread hangs
    // in is not looked at either.
    if (results && (TResultSpool::HasPending(pSpool, pOwner) || TResultFile::Stalled(pDirectory))) {
        results = false;
    }
    if (results) {
        const TResultFile::TFolderGuard entered(pDirectory);
        const QFileInfo directory(pDirectory);
        results = directory.isDir() && directory.isReadable();
        if (results) {
            ReadRecent(
                QDir(pDirectory).entryInfoList({QStringLiteral("*.astm")}, QDir::Files | QDir::NoSymLinks), now, found);
        }
    }
    if (spool && !pSpool.isEmpty()) {
        QFileInfoList spooled;
        for (const QString& path : TResultSpool::FilesOf(pSpool, pOwner)) {
            spooled.append(QFileInfo(path));
        }
        ReadRecent(spooled, now, found);
    }
    std::lock_guard guard(gLock);
    TFolder& folder = gFolders[pKey];
    for (const TFound& file : found) {
        // A file a connection is saving now may still be taken back (its
        // folder flush failing): it is known once that save says so.
        if (!folder.storing.contains(file.key)) {
            Put(folder, file.key, file.path, file.at);
        }
    }
    folder.resultsIndexed = folder.resultsIndexed || results;
    folder.spoolIndexed = folder.spoolIndexed || spool;
}

}  // namespace

TRecentResults::TStoring::TStoring(QString pFolder, QByteArray pKey, bool pClaimed, QString pEarlierPath)
    : folder(std::move(pFolder))
    , key(std::move(pKey))
    , claimed(pClaimed)
    , earlierPath(std::move(pEarlierPath))
{}

TRecentResults::TStoring::TStoring(TStoring&& pOther) noexcept
    : folder(std::move(pOther.folder))
    , key(std::move(pOther.key))
    , claimed(std::exchange(pOther.claimed, false))
    , earlierPath(std::move(pOther.earlierPath))
{}

TRecentResults::TStoring::~TStoring()
{
    if (!claimed) {
        return;
    }
    {
        // The store failed: nothing of it may count as stored, also not what
        // a first look at the folder saw of it while it was being written.
        std::lock_guard guard(gLock);
        const auto known = gFolders.find(folder);
        if (known != gFolders.end()) {
            known->second.storing.remove(key);
            if (const auto entry = known->second.byKey.find(key); entry != known->second.byKey.end()) {
                Erase(known->second, entry->at);
            }
        }
    }
    gStoringEnded.notify_all();
}

void TRecentResults::TStoring::Stored(const QString& pPath)
{
    const qint64 now = Now();
    {
        std::lock_guard guard(gLock);
        PruneAll(now);
        TFolder& known = gFolders[folder];
        Put(known, key, pPath, now);
        if (claimed) {
            known.storing.remove(key);
        }
    }
    if (std::exchange(claimed, false)) {
        gStoringEnded.notify_all();
    }
}

TRecentResults::TStoring
TRecentResults::Begin(const TConfigJson& pConfig, const QByteArray& pContent, const TLogFunction& pDoLog)
{
    const QString directory = TResultFile::DirectoryFromSetting(pConfig.Snapshot()->analyzer.directoryToResults);
    const QString folderKey = FolderKey(directory);
    const QByteArray key = KeyOf(pContent);
    IndexOnce(folderKey, directory, TResultSpool::FolderOf(pConfig), TResultSpool::OwnerOf(pConfig));
    const auto deadline = std::chrono::steady_clock::now() + kWaitForStore;
    bool told = false;
    for (;;) {
        const qint64 now = Now();
        std::unique_lock lock(gLock);
        PruneAll(now);
        TFolder& folder = gFolders[folderKey];
        const auto known = folder.byKey.constFind(key);
        if (known != folder.byKey.cend()) {
            return TStoring(folderKey, key, false, known->path);
        }
        if (!folder.storing.contains(key)) {
            folder.storing.insert(key);
            return TStoring(folderKey, key, true, {});
        }
        // The analyzer gave up on a store that is still going on, and sent
        // the message again on another connection.
        if (!told) {
            lock.unlock();
            pDoLog(QStringLiteral("*** Mensagem repetida pelo equipamento enquanto a anterior ainda é gravada: "
                                  "aguardando."));
            told = true;
            continue;
        }
        // A store hung that long (a share gone away) is not waited for any
        // more: a result stored twice is better than one acknowledged and lost.
        if (std::chrono::steady_clock::now() >= deadline) {
            return TStoring(folderKey, key, false, {});
        }
        gStoringEnded.wait_until(lock, deadline);
    }
}

void TRecentResults::Remember(const QString& pDirectory, const QByteArray& pContent, const QString& pPath)
{
    const qint64 now = Now();
    const QString folderKey = FolderKey(pDirectory);
    const QByteArray key = KeyOf(pContent);
    std::lock_guard guard(gLock);
    PruneAll(now);
    Put(gFolders[folderKey], key, pPath, now);
}

void TRecentResults::Forget()
{
    std::lock_guard guard(gLock);
    gFolders.clear();
}

qsizetype TRecentResults::Count()
{
    std::lock_guard guard(gLock);
    qsizetype count = 0;
    for (const auto& [path, folder] : gFolders) {
        count += folder.byKey.size();
    }
    return count;
}
