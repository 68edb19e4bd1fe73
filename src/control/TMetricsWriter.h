#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <QByteArray>
#include <QString>
#include <QTimer>

#include "control/TMainThreadPost.h"

class TActivityLog;
class TConnectionRegistry;
class TGlobal;

// The service's metrics in the Prometheus text exposition format, written
// every kIntervalMs to the file the setting metricsFile names (none while it
// is empty; a relative name stands beside the executable), for a node
// exporter's text-file collector or any script watching a headless service.
//
// The main thread gathers them on a timer: the connections' counters (atomic
// reads), the database and server state through the functions given, and the
// results waiting in the spool (a local folder beside the executable). The
// file is written on a thread of its own, as the setting may name a share:
// the whole text to "<file>.tmp" beside it, flushed, then renamed over the
// file, so a reader finds the old file or the new one, never part of one.
// A failure becomes one log line on the main thread, again only when the
// reason changes; a thread stuck in the file system is the program's stop
// deadline's to end.
class TMetricsWriter final
{
public:
    TMetricsWriter(TGlobal& pGlobal,
                   TActivityLog& pActivityLog,
                   const TConnectionRegistry& pConnections,
                   std::function<bool()> pDatabaseConnected,
                   std::function<bool()> pServerActive);
    // Waits for the file being written, if any.
    ~TMetricsWriter();
    TMetricsWriter(const TMetricsWriter&) = delete;
    TMetricsWriter& operator=(const TMetricsWriter&) = delete;

    static constexpr int kIntervalMs = 15000;

    // The timer's tick: gathers the metrics now and hands them to the thread.
    void WriteMetrics();
    // The metrics as they stand, in the exposition format.
    QByteArray Exposition();
    // The file the setting names now, made absolute; empty for none.
    QString FileName() const;

    const QTimer& Timer() const { return timer; }
    // Writes ended since the start, and those of them that wrote the file
    // (for tests).
    int Passes() const;
    int Written() const;

private:
    struct TJob
    {
        QString fileName;
        QByteArray text;
    };

    void Run();
    // Writes pJob's file; the reason when it fails, empty when it does not.
    static QString WriteFile(const TJob& pJob);
    void LogOutcome();

    TGlobal& global;
    TActivityLog& activityLog;
    const TConnectionRegistry& connections;
    std::function<bool()> databaseConnected;
    std::function<bool()> serverActive;
    QTimer timer;
    QString loggedFailure;  // main thread
    // Brings each write's outcome to the main thread.
    TMainThreadPost outcomes;

    mutable std::mutex lock;
    std::condition_variable changed;
    std::optional<TJob> pending;  // guarded by lock; only the newest waits
    bool stopping = false;        // guarded by lock
    int passes = 0;               // guarded by lock
    int written = 0;              // guarded by lock
    QString failure;              // guarded by lock: the last write's reason
    std::thread thread;
};
