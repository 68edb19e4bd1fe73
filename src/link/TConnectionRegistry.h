#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <QString>

#include "link/TConnectionCounters.h"

// The counters of the analyzer connections of a server. A connection's
// thread adds its counters when it starts serving and marks them ended when
// it ends; any thread lists those still open or takes the totals since the
// start. The lock guards only the list and the totals of ended connections,
// never a count: counting takes no lock.
class TConnectionRegistry final
{
public:
    // The counts of every connection since the start, ended ones included.
    struct TTotals
    {
        std::uint64_t connections = 0;
        std::uint64_t resultsSaved = 0;
        std::uint64_t queriesAnswered = 0;
        std::uint64_t checksumWarnings = 0;
        std::uint64_t encodingWarnings = 0;
        std::uint64_t droppedLines = 0;
    };

    TConnectionRegistry() = default;
    TConnectionRegistry(const TConnectionRegistry&) = delete;
    TConnectionRegistry& operator=(const TConnectionRegistry&) = delete;

    // Counters for a new connection from pPeerIP:pPeerPort, connected now.
    // They are listed until they are marked ended or nobody else holds them.
    std::shared_ptr<TConnectionCounters> Add(const QString& pPeerIP, quint16 pPeerPort);
    // The open connections, oldest first.
    std::vector<std::shared_ptr<const TConnectionCounters>> Open() const;
    TTotals Totals() const;

private:
    // Moves the ended connections' counts into ended. Under lock.
    void Prune() const;
    static void AddCounts(TTotals& pTotals, const TConnectionCounters& pCounters);

    mutable std::mutex lock;
    mutable std::vector<std::shared_ptr<TConnectionCounters>> entries;  // guarded by lock
    mutable TTotals ended;                                              // guarded by lock
    std::uint64_t added = 0;                                            // guarded by lock
};
