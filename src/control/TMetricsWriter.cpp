/*
 * Builds a text snapshot of the service's metrics on the main thread and replaces a file with it
 * on a worker thread. A timer tick goes through WriteMetrics, which pairs the file name with the
 * text from Exposition and leaves them as the one pending job; Run takes the job, writes it
 * through WriteFile and posts LogOutcome back. The mutex guards the pending job, the stop flag,
 * the counts and the last failure, while loggedFailure stays on the main thread and needs no lock.
 */
#include "TMetricsWriter.h"

#include <cerrno>
#include <cstdint>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "context/TGlobal.h"
#include "control/TActivityLog.h"
#include "link/TConnectionRegistry.h"
#include "query/TResultSpool.h"
#include "util/TPosixFile.h"

namespace {

// One metric family: its HELP and TYPE lines, then its samples.
class TExposition
{
public:
    // Keeps the name for the Sample calls that follow, so a family is opened before its samples
    // are added.
    void Family(const char* pName, const char* pType, const char* pHelp)
    {
        name = pName;
        text += "# HELP " + name + ' ' + pHelp + '\n';
        text += "# TYPE " + name + ' ' + pType + '\n';
    }
    void Sample(std::uint64_t pValue) { text += name + ' ' + QByteArray::number(qulonglong(pValue)) + '\n'; }
    void Sample(const QString& pPeer, const QByteArray& pValue)
    {
        text += name + "{peer=\"" + LabelValue(pPeer) + "\"} " + pValue + '\n';
    }
    void Sample(const QString& pPeer, std::uint64_t pValue) { Sample(pPeer, QByteArray::number(qulonglong(pValue))); }

    QByteArray text;

private:
    // The exposition format escapes a backslash, a double quote and a line
    // feed in a label's value.
    static QByteArray LabelValue(const QString& pValue)
    {
        QByteArray escaped;
        // Working on bytes is enough: in UTF-8 every byte of a multi-byte character is 0x80 or
        // above, so none can be taken for one of the three escaped characters.
        for (const char c : pValue.toUtf8()) {
            if (c == '\\' || c == '"') {
                escaped += '\\';
                escaped += c;
            } else if (c == '\n') {
                escaped += "\\n";
            } else {
                escaped += c;
            }
        }
        return escaped;
    }

    QByteArray name;
};

// Seconds since the epoch, to the millisecond; 0 for none.
QByteArray Seconds(qint64 pMs)
{
    // A pMs of 1500 gives "1.500"; the fixed notation keeps a present-day time from being written
    // with an exponent.
    return pMs == 0 ? QByteArray("0") : QByteArray::number(double(pMs) / 1000.0, 'f', 3);
}

QString Peer(const TConnectionCounters& pCounters)
{
    return QStringLiteral("%1:%2").arg(pCounters.peerIP).arg(pCounters.peerPort);
}

}  // namespace

// The worker starts inside the initializer list, which works because thread is the last member
// declared: the lock, the condition and the job it uses are already built when Run begins.
TMetricsWriter::TMetricsWriter(TGlobal& pGlobal,
                               TActivityLog& pActivityLog,
                               const TConnectionRegistry& pConnections,
                               std::function<bool()> pDatabaseConnected,
                               std::function<bool()> pServerActive)
    : global(pGlobal)
    , activityLog(pActivityLog)
    , connections(pConnections)
    , databaseConnected(std::move(pDatabaseConnected))
    , serverActive(std::move(pServerActive))
    , thread([this] { Run(); })
{
    timer.setInterval(kIntervalMs);
    QObject::connect(&timer, &QTimer::timeout, [this] { WriteMetrics(); });
    timer.start();
}

TMetricsWriter::~TMetricsWriter()
{
    timer.stop();
    {
        // The flag is set under the lock so that Run cannot miss it between testing its condition
        // and going to sleep. A job still pending is dropped, since Run looks at stopping first.
        std::lock_guard guard(lock);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

QString TMetricsWriter::FileName() const
{
    const QString name = global.config.Snapshot()->metricsFile;
    if (name.isEmpty()) {
        return QString();
    }
    // An absolute name passes through absoluteFilePath unchanged. With the executable in /opt/app,
    // "../var/m.prom" becomes /opt/var/m.prom.
    return QDir::cleanPath(QFileInfo(global.executablePath).absoluteDir().absoluteFilePath(name));
}

int TMetricsWriter::Passes() const
{
    std::lock_guard guard(lock);
    return passes;
}

int TMetricsWriter::Written() const
{
    std::lock_guard guard(lock);
    return written;
}

void TMetricsWriter::WriteMetrics()
{
    QString fileName = FileName();
    if (fileName.isEmpty()) {
        return;
    }
    TJob job{std::move(fileName), Exposition()};
    {
        std::lock_guard guard(lock);
        // Overwrites a job the thread has not taken yet, so a slow disk skips snapshots instead of
        // building up a backlog.
        pending = std::move(job);
    }
    changed.notify_all();
}

QByteArray TMetricsWriter::Exposition()
{
    // The one list serves every per-connection family below, so they name the same peers, and its
    // shared pointers keep the counters alive even if a connection closes while the text is built.
    const std::vector<std::shared_ptr<const TConnectionCounters>> open = connections.Open();
    const TConnectionRegistry::TTotals totals = connections.Totals();
    // The spool is a local folder beside the executable: listing it is quick.
    const qsizetype spooled =
        TResultSpool::FilesOf(TResultSpool::FolderOf(global.config), TResultSpool::OwnerOf(global.config)).size();

    TExposition out;
    out.Family("quillon_server_active", "gauge", "Whether the TCP server listens for analyzers (1) or not (0).");
    out.Sample(serverActive() ? 1 : 0);
    out.Family("quillon_database_connected", "gauge", "Whether the LIS database connection is open (1) or not (0).");
    out.Sample(databaseConnected() ? 1 : 0);
    out.Family("quillon_connections_open", "gauge", "Analyzer connections open now.");
    out.Sample(open.size());
    out.Family("quillon_spooled_results", "gauge", "Result messages waiting in the spool for the results folder.");
    out.Sample(std::uint64_t(spooled));
    out.Family("quillon_connections_total", "counter", "Analyzer connections served since the start.");
    out.Sample(totals.connections);

    // Ties a counter's running total to the same counter of a single connection through member
    // pointers, so both loops below run from one table and a new counter needs just one more row.
    struct TCount
    {
        const char* total;
        const char* perConnection;
        const char* help;
        std::uint64_t TConnectionRegistry::TTotals::*sum;
        const TConnectionCounters::TCount TConnectionCounters::*count;
    };
    const TCount counts[] = {
        {"quillon_results_saved_total",
         "quillon_connection_results_saved_total",
         "Result messages stored (results folder or spool).",
         &TConnectionRegistry::TTotals::resultsSaved,
         &TConnectionCounters::resultsSaved},
        {"quillon_queries_answered_total",
         "quillon_connection_queries_answered_total",
         "Host queries answered.",
         &TConnectionRegistry::TTotals::queriesAnswered,
         &TConnectionCounters::queriesAnswered},
        {"quillon_checksum_warnings_total",
         "quillon_connection_checksum_warnings_total",
         "Frames received with a checksum that does not match.",
         &TConnectionRegistry::TTotals::checksumWarnings,
         &TConnectionCounters::checksumWarnings},
        {"quillon_encoding_warnings_total",
         "quillon_connection_encoding_warnings_total",
         "Received data outside the configured encoding.",
         &TConnectionRegistry::TTotals::encodingWarnings,
         &TConnectionCounters::encodingWarnings},
        {"quillon_dropped_lines_total",
         "quillon_connection_dropped_lines_total",
         "Received lines dropped (no ASTM record, too long, or an incomplete message).",
         &TConnectionRegistry::TTotals::droppedLines,
         &TConnectionCounters::droppedLines},
    };
    for (const TCount& count : counts) {
        out.Family(count.total, "counter", count.help);
        out.Sample(totals.*count.sum);
    }
    out.Family("quillon_connection_connected_since_seconds",
               "gauge",
               "When the open connection was made, in seconds since the Unix epoch.");
    for (const auto& connection : open) {
        out.Sample(Peer(*connection), Seconds(connection->connectedMs));
    }
    out.Family("quillon_connection_last_data_seconds",
               "gauge",
               "When the open connection last received data, in seconds since the Unix epoch; 0 for never.");
    for (const auto& connection : open) {
        out.Sample(Peer(*connection), Seconds(connection->lastDataMs.load()));
    }
    // Families are the outer loop because the format wants all samples of a metric in one group;
    // looping over the connections outside would scatter them.
    for (const TCount& count : counts) {
        out.Family(count.perConnection, "counter", count.help);
        for (const auto& connection : open) {
            out.Sample(Peer(*connection), TConnectionCounters::Read((*connection).*count.count));
        }
    }
    return out.text;
}

void TMetricsWriter::Run()
{
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || pending.has_value(); });
        if (stopping) {
            return;
        }
        const TJob job = std::move(*pending);
        // Moving the job out leaves the optional engaged, so without the reset the next wait would
        // return at once with an emptied job.
        pending.reset();
        // The write may block for long, so it runs unlocked; otherwise the main thread would hang
        // in WriteMetrics, Passes or Written.
        guard.unlock();
        QString reason = WriteFile(job);
        guard.lock();
        failure = std::move(reason);
        ++passes;
        if (failure.isEmpty()) {
            ++written;
        }
        outcomes.Post([this] { LogOutcome(); });
    }
}

QString TMetricsWriter::WriteFile(const TJob& pJob)
{
    const QString tmpName = pJob.fileName + QStringLiteral(".tmp");
    const QByteArray path = QFile::encodeName(pJob.fileName);
    const QByteArray tmpPath = QFile::encodeName(tmpName);
    if (::unlink(tmpPath.constData()) != 0 && errno != ENOENT) {
        return QStringLiteral("remover \"%1\": %2").arg(tmpName, ErrnoText(errno));
    }
    // Readable by all: the collector that reads it runs as a user of its own.
    const TNewFileResult result = WriteNewFile(tmpPath, pJob.text, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    if (!result.Ok()) {
        ::unlink(tmpPath.constData());
        return QStringLiteral("gravar \"%1\": %2").arg(tmpName, ErrnoText(result.error));
    }
    if (::rename(tmpPath.constData(), path.constData()) != 0) {
        // Saved before the unlink, which may overwrite errno.
        const int error = errno;
        ::unlink(tmpPath.constData());
        return QStringLiteral("substituir \"%1\": %2").arg(pJob.fileName, ErrnoText(error));
    }
    // The rename has already happened here, so a failure to flush the folder is reported and not
    // counted in written, although readers already see the new text.
    const int error = SyncFolder(QFile::encodeName(QFileInfo(pJob.fileName).absolutePath()));
    if (error != 0 && !FolderSyncUnsupported(error)) {
        return QStringLiteral("descarregar a pasta de \"%1\" no disco: %2").arg(pJob.fileName, ErrnoText(error));
    }
    return QString();
}

// Reads the newest failure rather than that of the write that posted it, so outcomes piling up
// merge. An empty reason is remembered too: handled one by one, failure A, failure A, success,
// failure A give two lines, as the success clears loggedFailure.
void TMetricsWriter::LogOutcome()
{
    QString reason;
    {
        std::lock_guard guard(lock);
        reason = failure;
    }
    if (reason == loggedFailure) {
        return;
    }
    loggedFailure = reason;
    if (!reason.isEmpty()) {
        activityLog.DoLog(QStringLiteral("[ERRO] Métricas não gravadas: %1").arg(reason));
    }
}
