/*
 * Moves spooled result messages to the results folder on a thread of its own, so a slow folder
 * does not block the caller. Wake sets a flag that Run waits for and answers with a Pass, and Stop
 * asks the thread to end and waits for it. The flags between the threads are shared under the
 * lock.
 */
#include "TSpoolCourier.h"

#include <chrono>

#include <QStringList>

#include "context/TGlobal.h"
#include "control/TActivityLog.h"
#include "query/TResultFile.h"
#include "query/TResultSpool.h"
#include "util/EQuillonError.h"

namespace {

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

TSpoolCourier::TSpoolCourier(TGlobal& pGlobal, TActivityLog& pActivityLog)
    : global(pGlobal)
    , activityLog(pActivityLog)
    , thread([this] { Run(); })
{}

TSpoolCourier::~TSpoolCourier()
{
    Stop([this] { activityLog.RunPendingLines(); });
}

void TSpoolCourier::Wake()
{
    {
        std::lock_guard guard(lock);
        woken = true;
    }
    changed.notify_all();
}

void TSpoolCourier::Stop(const std::function<void()>& pWhileWaiting)
{
    if (!thread.joinable()) {
        return;
    }
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    changed.notify_all();
    // Waits in 10 ms slices and calls pWhileWaiting between them with the lock released, so the
    // thread can still take the lock and hand over log lines. A plain join would leave those lines
    // unserved.
    for (;;) {
        {
            std::unique_lock guard(lock);
            if (changed.wait_for(guard, std::chrono::milliseconds(10), [this] { return ended; })) {
                break;
            }
        }
        if (pWhileWaiting) {
            pWhileWaiting();
        }
    }
    thread.join();
}

bool TSpoolCourier::StopRequested()
{
    std::lock_guard guard(lock);
    return stopping;
}

void TSpoolCourier::Run()
{
    for (;;) {
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [this] { return woken || stopping; });
            if (stopping) {
                break;
            }
            // Cleared before the pass, so a Wake that comes during it leads to another pass, while
            // several Wakes before it merge into one.
            woken = false;
        }
        try {
            Pass();
        } catch (const std::exception& error) {
            activityLog.DoLog(QStringLiteral("[ERRO] -> DeliverSpooledResults(): ") + ErrorText(error));
        }
        ++passes;
    }
    {
        std::lock_guard guard(lock);
        // Nothing is logged after this point, so Stop can join without serving log lines any more.
        ended = true;
    }
    changed.notify_all();
}

void TSpoolCourier::Pass()
{
    const auto doLog = activityLog.LogFunction();
    if (firstPass) {
        // Cleared first, so the clean-up is tried once even if it throws.
        firstPass = false;
        RemoveInterruptedSaves(global, doLog);
    }
    const QString spool = TResultSpool::FolderOf(global.config);
    if (!TResultSpool::HasPending(spool, TResultSpool::OwnerOf(global.config))) {
        return;
    }
    // Stop does not interrupt a pass; Deliver is given StopRequested to ask whether an end is
    // wanted.
    delivered += TResultSpool::Deliver(spool, global.config, doLog, 0, [this] { return StopRequested(); });
}
