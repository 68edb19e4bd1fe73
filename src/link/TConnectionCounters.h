#pragma once

#include <atomic>
#include <cstdint>

#include <QString>

// What one analyzer connection has done so far, for the connections list and
// the metrics file. The connection's thread counts; any thread reads, without
// a lock: each member is atomic on its own, and a reader that sees one count
// before another it was taken with sees at worst a count a moment old. Held
// by shared_ptr, so that a reader keeps it while the connection ends.
struct TConnectionCounters
{
    using TCount = std::atomic<std::uint64_t>;

    TConnectionCounters(QString pPeerIP, quint16 pPeerPort, qint64 pConnectedMs)
        : peerIP(std::move(pPeerIP))
        , peerPort(pPeerPort)
        , connectedMs(pConnectedMs)
    {}

    TConnectionCounters(const TConnectionCounters&) = delete;
    TConnectionCounters& operator=(const TConnectionCounters&) = delete;

    static void Add(TCount& pCount, std::uint64_t pBy = 1) { pCount.fetch_add(pBy, std::memory_order_relaxed); }
    static std::uint64_t Read(const TCount& pCount) { return pCount.load(std::memory_order_relaxed); }
    // The wall clock in milliseconds since the epoch: the test clock's while
    // one is set. Cheap enough for every read of a connection.
    static qint64 NowMs();
    // Bytes were read from the analyzer just now.
    void DataReceived() { lastDataMs.store(NowMs(), std::memory_order_relaxed); }

    const QString peerIP;
    const quint16 peerPort;
    // Milliseconds since the epoch (the wall clock) of the connection and of
    // the last bytes read; lastDataMs is 0 before the first.
    const qint64 connectedMs;
    std::atomic<qint64> lastDataMs{0};

    TCount resultsSaved{0};     // result messages stored: file or spool
    TCount queriesAnswered{0};  // query messages answered
    TCount checksumWarnings{0};
    TCount encodingWarnings{0};
    TCount droppedLines{0};  // lines received and not kept
    // False once the connection has ended.
    std::atomic<bool> open{true};
};
