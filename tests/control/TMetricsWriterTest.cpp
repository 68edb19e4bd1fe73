#include <atomic>
#include <map>
#include <thread>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ControlTestSupport.h"
#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "control/TDatabaseSupervisor.h"
#include "control/TMetricsWriter.h"
#include "control/TServerControl.h"
#include "link/TConnectionRegistry.h"
#include "query/TResultSpool.h"

// The metrics file as a node exporter's text-file collector reads it: the
// Prometheus text exposition format, replaced whole.

namespace {

using namespace Qt::Literals::StringLiterals;
using controltest::FreePort;
using controltest::TControlContext;

constexpr int kDeadlineMs = int(std::chrono::milliseconds(controltest::kDeadline).count());

// A file in the Prometheus text exposition format, read as a scraper reads
// it: "# HELP" and "# TYPE" lines name a family, each sample line is a name,
// optional labels and a value. Anything else is an error.
struct TExposition
{
    std::map<QString, QString> types;  // family: counter, gauge, ...
    std::map<QString, QString> helps;
    std::map<QString, double> samples;  // "name" or "name{labels}": value
    QStringList errors;

    static TExposition Parse(const QByteArray& pText)
    {
        TExposition result;
        if (!pText.endsWith('\n')) {
            result.errors.append(u"the text does not end with a line feed"_s);
        }
        QString family;
        const QStringList lines = QString::fromUtf8(pText).split(u'\n', Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            if (line.startsWith(u"# HELP "_s) || line.startsWith(u"# TYPE "_s)) {
                const QStringList parts = line.mid(7).split(u' ');
                if (parts.size() < 2) {
                    result.errors.append(u"short comment: "_s + line);
                    continue;
                }
                const bool help = line.startsWith(u"# HELP"_s);
                auto& map = help ? result.helps : result.types;
                if (map.count(parts.at(0)) > 0) {
                    result.errors.append(u"family named twice: "_s + line);
                }
                map[parts.at(0)] = help ? parts.mid(1).join(u' ') : parts.at(1);
                if (!help && !QStringList{u"counter"_s, u"gauge"_s, u"untyped"_s}.contains(parts.at(1))) {
                    result.errors.append(u"unknown type: "_s + line);
                }
                family = parts.at(0);
                continue;
            }
            const qsizetype space = line.lastIndexOf(u' ');
            const QString key = line.left(space);
            const QString name = key.section(u'{', 0, 0);
            bool number = false;
            const double value = line.mid(space + 1).toDouble(&number);
            if (space <= 0 || !number) {
                result.errors.append(u"not a sample: "_s + line);
                continue;
            }
            if (name != family) {
                result.errors.append(u"sample outside its family: "_s + line);
            }
            if (key.contains(u'{') && !key.endsWith(u"\"}"_s)) {
                result.errors.append(u"bad labels: "_s + line);
            }
            result.samples[key] = value;
        }
        for (const auto& [name, type] : result.types) {
            if ((type == u"counter"_s) != name.endsWith(u"_total"_s)) {
                result.errors.append(u"a counter and only a counter ends in _total: "_s + name);
            }
            if (result.helps.count(name) == 0) {
                result.errors.append(u"no help: "_s + name);
            }
        }
        return result;
    }
};

QByteArray ReadFile(const QString& pName)
{
    QFile file(pName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ino_t InodeOf(const QString& pName)
{
    struct stat info
    {};
    return ::stat(QFile::encodeName(pName).constData(), &info) == 0 ? info.st_ino : 0;
}

void SetMetricsFile(TControlContext& pContext, const QString& pName)
{
    TConfigValues values = *pContext.global->config.Snapshot();
    values.metricsFile = pName;
    pContext.global->config.Publish(values);
}

// Writes now and waits for the write to end.
bool WriteAndWait(TMetricsWriter& pMetrics)
{
    const int passes = pMetrics.Passes();
    pMetrics.WriteMetrics();
    return QTest::qWaitFor([&] { return pMetrics.Passes() > passes; }, kDeadlineMs);
}

// Every family the file holds, with its type: the README's table.
const std::map<QString, QString> kFamilies = {
    {u"quillon_server_active"_s, u"gauge"_s},
    {u"quillon_database_connected"_s, u"gauge"_s},
    {u"quillon_connections_open"_s, u"gauge"_s},
    {u"quillon_spooled_results"_s, u"gauge"_s},
    {u"quillon_connections_total"_s, u"counter"_s},
    {u"quillon_results_saved_total"_s, u"counter"_s},
    {u"quillon_queries_answered_total"_s, u"counter"_s},
    {u"quillon_checksum_warnings_total"_s, u"counter"_s},
    {u"quillon_encoding_warnings_total"_s, u"counter"_s},
    {u"quillon_dropped_lines_total"_s, u"counter"_s},
    {u"quillon_connection_connected_since_seconds"_s, u"gauge"_s},
    {u"quillon_connection_last_data_seconds"_s, u"gauge"_s},
    {u"quillon_connection_results_saved_total"_s, u"counter"_s},
    {u"quillon_connection_queries_answered_total"_s, u"counter"_s},
    {u"quillon_connection_checksum_warnings_total"_s, u"counter"_s},
    {u"quillon_connection_encoding_warnings_total"_s, u"counter"_s},
    {u"quillon_connection_dropped_lines_total"_s, u"counter"_s},
};

// A real analyzer on 127.0.0.1 sends a result and then a query to the
// server; the file written while it is still connected counts both, in
// total and for its connection.
TEST(TMetricsWriterTest, AQueryAndAResultOfARealAnalyzer)
{
    TControlContext context;
    ASSERT_TRUE(context.Ok());
    TConfigValues values = *context.global->config.Snapshot();
    values.analyzer.corvelId = 1;
    values.analyzer.directoryToResults = context.folder.filePath(u"results"_s);
    values.metricsFile = u"quillon.prom"_s;
    context.global->config.Publish(values);
    ASSERT_TRUE(QDir().mkpath(values.analyzer.directoryToResults));
    TServerControl server(*context.global, *context.activityLog, context.view);
    TDatabaseSupervisor database(*context.global, *context.activityLog, context.view);
    TMetricsWriter metrics(
        *context.global,
        *context.activityLog,
        server.Connections(),
        [&] { return database.DatabaseConnected(); },
        [&] { return server.Active(); });
    EXPECT_EQ(metrics.Timer().interval(), 15000);
    EXPECT_TRUE(metrics.Timer().isActive());
    // Relative: beside the executable.
    const QString file = context.folder.filePath(u"quillon.prom"_s);
    EXPECT_EQ(metrics.FileName(), file);

    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server.Toggle();
    ASSERT_TRUE(server.Active());
    const qint64 before = QDateTime::currentMSecsSinceEpoch() / 1000;
    const int analyzer = linktest::ConnectTo(port);
    ASSERT_GE(analyzer, 0);
    std::atomic<bool> done = false;
    // On a thread of its own: the connection thread waits for this thread
    // to write its log lines.
    std::thread script([&] {
        const auto transmit = [analyzer](const QList<QByteArray>& pTexts) {
            linktest::SendAll(analyzer, "\x05");
            EXPECT_EQ(linktest::ReadExactly(analyzer, 1), QByteArray("\x06"));
            for (const QByteArray& text : pTexts) {
                linktest::SendAll(analyzer, linktest::Frame(text));
                EXPECT_EQ(linktest::ReadExactly(analyzer, 1), QByteArray("\x06")) << text.toStdString();
            }
            linktest::SendAll(analyzer, "\x04");
        };
        transmit({"1H|\\^&|||Host^1|||||||P|1", "2P|1|||SMP04", "3L|1|N"});
        // A query without a sample identifier is answered without the database.
        transmit({"1H|\\^&|||Host^1|||||||P|1", "2Q|1|||||ALL", "3L|1|N"});
        done = linktest::ReadExactly(analyzer, 1) == QByteArray("\x05");
    });
    const bool served = QTest::qWaitFor([&] { return done.load(); }, kDeadlineMs);
    script.join();
    ASSERT_TRUE(served) << context.view.logLines.join(u'\n').toStdString();
    // The answer's ENQ went out after the query was counted.
    ASSERT_TRUE(WriteAndWait(metrics));
    ASSERT_EQ(metrics.Written(), 1) << context.view.logLines.join(u'\n').toStdString();
    const qint64 after = QDateTime::currentMSecsSinceEpoch() / 1000 + 1;

    const TExposition parsed = TExposition::Parse(ReadFile(file));
    EXPECT_EQ(parsed.errors, QStringList());
    EXPECT_EQ(parsed.types, kFamilies);
    const auto open = server.Connections().Open();
    ASSERT_EQ(open.size(), 1u);
    const QString peer = u"{peer=\"127.0.0.1:%1\"}"_s.arg(open.front()->peerPort);
    std::map<QString, double> counts = parsed.samples;
    const double since = counts[u"quillon_connection_connected_since_seconds"_s + peer];
    const double lastData = counts[u"quillon_connection_last_data_seconds"_s + peer];
    EXPECT_GE(since, double(before));
    EXPECT_GE(lastData, since);
    EXPECT_LE(lastData, double(after));
    counts.erase(u"quillon_connection_connected_since_seconds"_s + peer);
    counts.erase(u"quillon_connection_last_data_seconds"_s + peer);
    const std::map<QString, double> expected = {
        {u"quillon_server_active"_s, 1},
        {u"quillon_database_connected"_s, 0},
        {u"quillon_connections_open"_s, 1},
        {u"quillon_spooled_results"_s, 0},
        {u"quillon_connections_total"_s, 1},
        {u"quillon_results_saved_total"_s, 1},
        {u"quillon_queries_answered_total"_s, 1},
        {u"quillon_checksum_warnings_total"_s, 0},
        {u"quillon_encoding_warnings_total"_s, 0},
        {u"quillon_dropped_lines_total"_s, 0},
        {u"quillon_connection_results_saved_total"_s + peer, 1},
        {u"quillon_connection_queries_answered_total"_s + peer, 1},
        {u"quillon_connection_checksum_warnings_total"_s + peer, 0},
        {u"quillon_connection_encoding_warnings_total"_s + peer, 0},
        {u"quillon_connection_dropped_lines_total"_s + peer, 0},
    };
    EXPECT_EQ(counts, expected);

    // Once the analyzer is gone its counts stay in the totals, and its own
    // samples go.
    close(analyzer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Connections().Open().empty(); }, kDeadlineMs));
    ASSERT_TRUE(WriteAndWait(metrics));
    const TExposition later = TExposition::Parse(ReadFile(file));
    EXPECT_EQ(later.errors, QStringList());
    EXPECT_EQ(later.samples.count(u"quillon_connection_results_saved_total"_s + peer), 0u);
    EXPECT_EQ(later.samples.at(u"quillon_connections_open"_s), 0);
    EXPECT_EQ(later.samples.at(u"quillon_results_saved_total"_s), 1);
    EXPECT_EQ(later.samples.at(u"quillon_queries_answered_total"_s), 1);
}

// The states the file reports besides the counters, each from its source.
TEST(TMetricsWriterTest, TheServerTheDatabaseAndTheSpool)
{
    const struct
    {
        const char* name;
        bool server;
        bool database;
        int spooled;
    } rows[] = {
        {"all down, nothing waits", false, false, 0},
        {"server only", true, false, 0},
        {"database only, one waits", false, true, 1},
        {"both up, two wait", true, true, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TControlContext context;
        ASSERT_TRUE(context.Ok());
        const QString spool = TResultSpool::FolderOf(context.global->config);
        const QString owner = TResultSpool::OwnerOf(context.global->config);
        for (int i = 0; i < row.spooled; ++i) {
            QString path;
            QString error;
            ASSERT_TRUE(TResultSpool::Keep(spool, owner, "H|\\^&\r" + QByteArray::number(i) + "L|1|N\r", path, error))
                << error.toStdString();
        }
        TConnectionRegistry registry;
        TMetricsWriter metrics(
            *context.global, *context.activityLog, registry, [&] { return row.database; }, [&] { return row.server; });
        const TExposition parsed = TExposition::Parse(metrics.Exposition());
        EXPECT_EQ(parsed.errors, QStringList());
        EXPECT_EQ(parsed.types, kFamilies);
        EXPECT_EQ(parsed.samples.at(u"quillon_server_active"_s), row.server ? 1 : 0);
        EXPECT_EQ(parsed.samples.at(u"quillon_database_connected"_s), row.database ? 1 : 0);
        EXPECT_EQ(parsed.samples.at(u"quillon_spooled_results"_s), row.spooled);
        EXPECT_EQ(parsed.samples.at(u"quillon_connections_total"_s), 0);
    }
}

// A reader never sees a file half written: each write puts a new file in
// place under the name (another inode than the file it replaces; a freed
// one may come back later), and whatever a reader opens meanwhile is a
// whole exposition.
TEST(TMetricsWriterTest, TheFileIsReplacedWhole)
{
    TControlContext context;
    ASSERT_TRUE(context.Ok());
    const QString file = context.folder.filePath(u"quillon.prom"_s);
    SetMetricsFile(context, file);
    TConnectionRegistry registry;
    // Many connections make a file of many blocks.
    std::vector<std::shared_ptr<TConnectionCounters>> connections;
    for (int i = 0; i < 200; ++i) {
        connections.push_back(registry.Add(u"10.0.%1.%2"_s.arg(i / 250).arg(i % 250 + 1), quint16(4000 + i)));
    }
    TMetricsWriter metrics(
        *context.global, *context.activityLog, registry, [] { return true; }, [] { return true; });

    std::atomic<bool> stop = false;
    std::atomic<int> reads = 0;
    QStringList partial;  // the reader's own until it is joined
    std::thread reader([&] {
        while (!stop.load()) {
            const QByteArray text = ReadFile(file);
            if (text.isEmpty()) {
                continue;  // not written yet
            }
            ++reads;
            const TExposition parsed = TExposition::Parse(text);
            if (!parsed.errors.isEmpty() || parsed.types != kFamilies) {
                partial.append(parsed.errors.join(u"; "_s));
            }
        }
    });
    ino_t previous = 0;
    int replaced = 0;
    for (int write = 1; write <= 30; ++write) {
        TConnectionCounters::Add(connections.at(size_t(write))->resultsSaved, std::uint64_t(write) * 1000);
        ASSERT_TRUE(WriteAndWait(metrics));
        ASSERT_EQ(metrics.Written(), write);
        const ino_t inode = InodeOf(file);
        EXPECT_NE(inode, 0u);
        replaced += inode != previous ? 1 : 0;
        previous = inode;
        EXPECT_FALSE(QFileInfo::exists(file + u".tmp"_s));
    }
    // The reader reads at least once more after the last write.
    const int readsBefore = reads.load();
    EXPECT_TRUE(QTest::qWaitFor([&] { return reads.load() > readsBefore + 1; }, kDeadlineMs));
    stop = true;
    reader.join();
    EXPECT_EQ(partial, QStringList());
    EXPECT_EQ(replaced, 30) << "each write a file of its own";
    EXPECT_EQ(QFileInfo(file).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);
    const TExposition last = TExposition::Parse(ReadFile(file));
    EXPECT_EQ(last.samples.at(u"quillon_results_saved_total"_s), 465000);
}

// No setting, no file; a file that cannot be written is one log line per
// reason, and the next write that works puts it in place.
TEST(TMetricsWriterTest, NoFileAndAFileThatCannotBeWritten)
{
    TControlContext context;
    ASSERT_TRUE(context.Ok());
    TConnectionRegistry registry;
    TMetricsWriter metrics(
        *context.global, *context.activityLog, registry, [] { return false; }, [] { return false; });
    EXPECT_EQ(metrics.FileName(), QString());
    metrics.WriteMetrics();

    const QString missing = context.folder.filePath(u"missing/quillon.prom"_s);
    SetMetricsFile(context, missing);
    ASSERT_TRUE(WriteAndWait(metrics));
    ASSERT_TRUE(WriteAndWait(metrics));
    // The empty setting wrote nothing: only the two tries since count.
    EXPECT_EQ(metrics.Passes(), 2);
    EXPECT_EQ(metrics.Written(), 0);
    const QString line = u"[ERRO] Métricas não gravadas: gravar \"%1.tmp\": "_s.arg(missing);
    const auto failures = [&] {
        return int(std::count_if(context.view.logLines.cbegin(), context.view.logLines.cend(), [&](const QString& l) {
            return l.startsWith(line);
        }));
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return failures() > 0; }, kDeadlineMs))
        << context.view.logLines.join(u'\n').toStdString();
    // Both outcomes are in: the one line stays one.
    QCoreApplication::processEvents();
    EXPECT_EQ(failures(), 1) << context.view.logLines.join(u'\n').toStdString();

    ASSERT_TRUE(QDir().mkpath(QFileInfo(missing).absolutePath()));
    ASSERT_TRUE(WriteAndWait(metrics));
    EXPECT_EQ(metrics.Written(), 1);
    EXPECT_EQ(TExposition::Parse(ReadFile(missing)).errors, QStringList());
    EXPECT_FALSE(QFileInfo::exists(missing + u".tmp"_s));
}

}  // namespace
