#include "TSpoolCourier.h"

#include <QStringList>

#include "context/TGlobal.h"
#include "query/TResultFile.h"
#include "query/TResultSpool.h"

namespace {

using TSteadyClock = std::chrono::steady_clock;

// How long a waiting owner sleeps between two runs of its own work.
constexpr std::chrono::milliseconds kWaitStep{10};

// Removes the temporary files that saves cut short by an ended run left in the
// results folder and the spool folder, with a line for each folder that had
// any. An empty results setting names no folder.
void RemoveInterruptedSaves(TGlobal& pGlobal, const std::function<void(const QString&)>& pDoLog)
{
    const QString setting = pGlobal.config.Snapshot()->analyzer.directoryToResults;
    QStringList folders{TResultSpool::FolderOf(pGlobal.config)};
    if (!setting.isEmpty()) {
        folders.prepend(TResultFile::DirectoryFromSetting(setting));
    }
    for (const QString& folder : folders) {
        const int removed = TResultFile::RemoveLeftovers(folder);
        if (removed > 0) {
            pDoLog(QStringLiteral("[AVISO] %1 arquivo(s) temporário(s) de gravação interrompida removido(s) de %2")
                       .arg(QString::number(removed), folder));
        }
    }
}

}  // namespace

TSpoolCourier::TSpoolCourier(TGlobal& pGlobal, TLogFunction pDoLog)
    : shared(std::make_shared<TShared>())
{
    thread = std::thread([state = shared, &pGlobal, doLog = std::move(pDoLog)] { Run(state, pGlobal, doLog); });
}

TSpoolCourier::~TSpoolCourier()
{
    Stop({}, std::chrono::seconds(3));
}

void TSpoolCourier::Wake()
{
    {
        std::lock_guard guard(shared->lock);
        shared->due = true;
    }
    shared->changed.notify_all();
}

void TSpoolCourier::Stop(const std::function<void()>& pWhileWaiting, std::chrono::milliseconds pLimit)
{
    if (!thread.joinable()) {
        return;
    }
    {
        std::lock_guard guard(shared->lock);
        shared->stop = true;
    }
    shared->changed.notify_all();
    const auto deadline = TSteadyClock::now() + pLimit;
    std::unique_lock lock(shared->lock);
    while (!shared->finished && TSteadyClock::now() < deadline) {
        lock.unlock();
        if (pWhileWaiting) {
            pWhileWaiting();
        }
        lock.lock();
        shared->changed.wait_for(lock, kWaitStep, [this] { return shared->finished; });
    }
    if (shared->finished) {
        lock.unlock();
        thread.join();
        return;
    }
    // Held up in the file system: no line of it from now on, and the one it
    // may be handing over is written first, so that nothing it holds of its
    // owner is used once the owner is gone.
    shared->logOpen = false;
    while (shared->logging > 0) {
        lock.unlock();
        if (pWhileWaiting) {
            pWhileWaiting();
        }
        lock.lock();
        shared->changed.wait_for(lock, kWaitStep, [this] { return shared->logging == 0; });
    }
    lock.unlock();
    thread.detach();
}

int TSpoolCourier::Passes() const
{
    std::lock_guard guard(shared->lock);
    return shared->passes;
}

int TSpoolCourier::Delivered() const
{
    std::lock_guard guard(shared->lock);
    return shared->delivered;
}

bool TSpoolCourier::StopAsked(TShared& pShared)
{
    std::lock_guard guard(pShared.lock);
    return pShared.stop;
}

void TSpoolCourier::Log(TShared& pShared, const TLogFunction& pDoLog, const QString& pLine)
{
    {
        std::lock_guard guard(pShared.lock);
        if (!pShared.logOpen) {
            return;
        }
        ++pShared.logging;
    }
    pDoLog(pLine);
    {
        std::lock_guard guard(pShared.lock);
        --pShared.logging;
    }
    pShared.changed.notify_all();
}

void TSpoolCourier::Run(const std::shared_ptr<TShared>& pShared, TGlobal& pGlobal, const TLogFunction& pDoLog)
{
    const TLogFunction log = [&](const QString& pLine) { Log(*pShared, pDoLog, pLine); };
    bool first = true;
    for (;;) {
        {
            std::unique_lock lock(pShared->lock);
            pShared->changed.wait(lock, [&] { return pShared->due || pShared->stop; });
            if (pShared->stop) {
                break;
            }
            pShared->due = false;
        }
        if (std::exchange(first, false)) {
            RemoveInterruptedSaves(pGlobal, log);
        }
        const QString spool = TResultSpool::FolderOf(pGlobal.config);
        const QString owner = TResultSpool::OwnerOf(pGlobal.config);
        int delivered = 0;
        while (!StopAsked(*pShared) && TResultSpool::HasPending(spool, owner)) {
            const int step = TResultSpool::Deliver(spool, pGlobal.config, log, kFilesPerStep);
            delivered += step;
            if (step < kFilesPerStep) {
                break;
            }
        }
        {
            std::lock_guard guard(pShared->lock);
            ++pShared->passes;
            pShared->delivered += delivered;
        }
        pShared->changed.notify_all();
    }
    {
        std::lock_guard guard(pShared->lock);
        pShared->finished = true;
    }
    pShared->changed.notify_all();
}
