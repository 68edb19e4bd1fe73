/*
 * Keeps a list of live counters and a running sum of finished ones, so counts outlive their
 * connection. Both queries first fold finished entries into the sum under the lock, so no entry is
 * counted twice. Adding never prunes: finished entries stay listed until the next query.
 */
#include "TConnectionRegistry.h"

#include <algorithm>

std::shared_ptr<TConnectionCounters> TConnectionRegistry::Add(const QString& pPeerIP, quint16 pPeerPort)
{
    auto counters = std::make_shared<TConnectionCounters>(pPeerIP, pPeerPort, TConnectionCounters::NowMs());
    std::lock_guard guard(lock);
    // The local pointer is a second holder, so Prune cannot take the new entry for abandoned
    // before the caller has it.
    entries.push_back(counters);
    ++added;
    return counters;
}

std::vector<std::shared_ptr<const TConnectionCounters>> TConnectionRegistry::Open() const
{
    std::lock_guard guard(lock);
    Prune();
    return {entries.cbegin(), entries.cend()};
}

TConnectionRegistry::TTotals TConnectionRegistry::Totals() const
{
    std::lock_guard guard(lock);
    Prune();
    TTotals totals = ended;
    // AddCounts leaves connections alone, so ended holds 0 there.
    totals.connections = added;
    for (const auto& counters : entries) {
        AddCounts(totals, *counters);
    }
    return totals;
}

void TConnectionRegistry::Prune() const
{
    // Nothing counts for a connection once it is marked ended, nor once its
    // client is gone (only this list holds it): its counts are final.
    std::erase_if(entries, [this](const std::shared_ptr<TConnectionCounters>& pCounters) {
        // Pointers handed out by Open count as holders too.
        if (pCounters->open.load() && pCounters.use_count() > 1) {
            return false;
        }
        AddCounts(ended, *pCounters);
        return true;
    });
}

void TConnectionRegistry::AddCounts(TTotals& pTotals, const TConnectionCounters& pCounters)
{
    pTotals.resultsSaved += TConnectionCounters::Read(pCounters.resultsSaved);
    pTotals.queriesAnswered += TConnectionCounters::Read(pCounters.queriesAnswered);
    pTotals.checksumWarnings += TConnectionCounters::Read(pCounters.checksumWarnings);
    pTotals.encodingWarnings += TConnectionCounters::Read(pCounters.encodingWarnings);
    pTotals.droppedLines += TConnectionCounters::Read(pCounters.droppedLines);
}
