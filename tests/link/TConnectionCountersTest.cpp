#include <cstdint>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QDateTime>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TConnectionHandler.h"
#include "link/TConnectionRegistry.h"
#include "link/TTcpContext.h"
#include "util/TTextCodec.h"

// What the connection handler counts for the connections list and the
// metrics, over a real loopback connection whose passes the test thread runs.

namespace {

using linktest::Frame;

struct TCounts
{
    std::uint64_t results = 0;
    std::uint64_t queries = 0;
    std::uint64_t checksum = 0;
    std::uint64_t encoding = 0;
    std::uint64_t dropped = 0;

    bool operator==(const TCounts&) const = default;
};

void PrintTo(const TCounts& pCounts, std::ostream* pOut)
{
    *pOut << "{results=" << pCounts.results << " queries=" << pCounts.queries << " checksum=" << pCounts.checksum
          << " encoding=" << pCounts.encoding << " dropped=" << pCounts.dropped << "}";
}

TCounts CountsOf(const TConnectionCounters& pCounters)
{
    return {TConnectionCounters::Read(pCounters.resultsSaved),
            TConnectionCounters::Read(pCounters.queriesAnswered),
            TConnectionCounters::Read(pCounters.checksumWarnings),
            TConnectionCounters::Read(pCounters.encodingWarnings),
            TConnectionCounters::Read(pCounters.droppedLines)};
}

TCounts CountsOf(const TConnectionRegistry::TTotals& pTotals)
{
    return {pTotals.resultsSaved,
            pTotals.queriesAnswered,
            pTotals.checksumWarnings,
            pTotals.encodingWarnings,
            pTotals.droppedLines};
}

// A frame whose checksum is wrong: "00" never is the sum of these units.
QByteArray BadFrame(const QByteArray& pText)
{
    QByteArray frame = Frame(pText);
    frame.replace(frame.size() - 4, 2, "00");
    return frame;
}

const QByteArray kHeader = "1H|\\^&|||Host^1|||||||P|1";

// A query message of plain lines with pLine between its query and its terminator.
QByteArray Query(const QByteArray& pLine)
{
    return "H|\\^&|||Host^1|||||||P|1\rQ|1|||||ALL\r" + pLine + "\rL|1|N\r";
}

struct TCountRow
{
    const char* name;
    std::vector<QByteArray> chunks;  // each read by one pass
    TCounts expected;
    int encoding = TTextCodec::ecUtf8;
};

const TCountRow kRows[] = {
    {.name = "a result message stored",
     .chunks = {"\x05", Frame(kHeader), Frame("2P|1|||SMP01"), Frame("3L|1|N"), "\x04"},
     .expected = {.results = 1}},
    {.name = "two result messages in one transmission",
     .chunks = {"\x05",
                Frame(kHeader),
                Frame("2P|1|||SMP01"),
                Frame("3L|1|N"),
                Frame("4H|\\^&|||Host^1|||||||P|1"),
                Frame("5P|1|||SMP02"),
                Frame("6L|1|N"),
                "\x04"},
     .expected = {.results = 2}},
    // A query without a sample identifier is answered without the database.
    {.name = "a query answered",
     .chunks = {"\x05", Frame(kHeader), Frame("2Q|1|||||ALL"), Frame("3L|1|N"), "\x04"},
     .expected = {.queries = 1}},
    {.name = "a frame with a wrong checksum, refused",
     .chunks = {"\x05", BadFrame(kHeader)},
     .expected = {.checksum = 1}},
    // The header waits for the rest of its message, which the end of the
    // connection drops.
    {.name = "a frame with a right checksum", .chunks = {"\x05", Frame(kHeader)}, .expected = {.dropped = 1}},
    // Plain lines: a query without a sample identifier, with one line
    // in the middle that tells the case.
    {.name = "a line outside UTF-8", .chunks = {Query("C|1|caf\xE9")}, .expected = {.queries = 1, .encoding = 1}},
    {.name = "a line in UTF-8", .chunks = {Query("C|1|caf\xC3\xA9")}, .expected = {.queries = 1}},
    {.name = "a line without an ASTM record", .chunks = {Query("hello")}, .expected = {.queries = 1, .dropped = 1}},
    {.name = "a line one unit too long",
     .chunks = {Query("C|" + QByteArray(kMaxLineUnits - 1, 'x'))},
     .expected = {.queries = 1, .dropped = 1}},
    {.name = "a line just short enough",
     .chunks = {Query("C|" + QByteArray(kMaxLineUnits - 2, 'x'))},
     .expected = {.queries = 1}},
    {.name = "a message cut by the disconnection",
     .chunks = {"\x05", Frame(kHeader), Frame("2P|1|||SMP01")},
     .expected = {.dropped = 2}},
    // The open record counts once, as the log's count of dropped lines has it.
    {.name = "an intermediate frame cut by the disconnection",
     .chunks = {"\x05", Frame(kHeader), Frame("2P|1|||SMP01", true)},
     .expected = {.dropped = 2}},
};

TEST(TConnectionCountersTest, EachConnectionCountsWhatCameOfIt)
{
    for (const TCountRow& row : kRows) {
        SCOPED_TRACE(row.name);
        linktest::TResultsConfig setup;
        ASSERT_TRUE(setup.folder.isValid());
        TConfigValues values = *setup.config.Snapshot();
        values.analyzer.corvelId = 1;
        values.tcpServer.encoding = row.encoding;
        setup.config.Publish(values);
        std::mutex dbLock;
        linktest::TLogRecorder log;
        TConnectionHandler handler(log.Function(), setup.config, nullptr, dbLock);
        linktest::TTcpPair pair = linktest::MakeTcpPair();
        TTcpContext& context = *pair.context;

        EXPECT_TRUE(handler.Connections().Open().empty());
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        handler.TCPServerConnect(context);
        for (const QByteArray& chunk : row.chunks) {
            linktest::SendAll(pair.analyzer, chunk);
            // A pass reads at most kMaxChunkBytes; on loopback what was sent
            // is buffered by now.
            do {
                handler.TCPServerExecute(context);
            } while (context.BytesBuffered() > 0);
        }
        const auto open = handler.Connections().Open();
        ASSERT_EQ(open.size(), 1u) << log.Lines().join(u'\n').toStdString();
        const TConnectionCounters& counters = *open.front();
        EXPECT_EQ(counters.peerIP, QStringLiteral("127.0.0.1"));
        EXPECT_EQ(counters.peerPort, context.PeerPort());
        EXPECT_GE(counters.connectedMs, before);
        EXPECT_GE(counters.lastDataMs.load(), counters.connectedMs);
        EXPECT_LE(counters.lastDataMs.load(), QDateTime::currentMSecsSinceEpoch());

        handler.TCPServerDisconnect(context);
        EXPECT_EQ(CountsOf(counters), row.expected) << log.Lines().join(u'\n').toStdString();
        // Ended: out of the list, its counts in the totals, even while read.
        EXPECT_TRUE(handler.Connections().Open().empty());
        const TConnectionRegistry::TTotals totals = handler.Connections().Totals();
        EXPECT_EQ(totals.connections, 1u);
        EXPECT_EQ(CountsOf(totals), row.expected);
    }
}

TEST(TConnectionCountersTest, NoDataYetLeavesTheLastDataTimeEmpty)
{
    TConfigJson config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler(log.Function(), config, nullptr, dbLock);
    linktest::TTcpPair pair = linktest::MakeTcpPair();
    // A pass that waits and finds nothing still makes the connection's client.
    handler.TCPServerExecute(*pair.context);
    const auto open = handler.Connections().Open();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.front()->lastDataMs.load(), 0);
    EXPECT_GT(open.front()->connectedMs, 0);
}

// The totals since the start: the ended connections' counts stay in them,
// the open ones' are added, and each connection counts once.
TEST(TConnectionRegistryTest, TotalsKeepWhatEndedConnectionsCounted)
{
    TConnectionRegistry registry;
    auto first = registry.Add(QStringLiteral("10.0.0.1"), 4001);
    auto second = registry.Add(QStringLiteral("10.0.0.2"), 4002);
    TConnectionCounters::Add(first->resultsSaved, 3);
    TConnectionCounters::Add(second->resultsSaved);
    TConnectionCounters::Add(second->droppedLines, 5);
    ASSERT_EQ(registry.Open().size(), 2u);
    EXPECT_EQ(registry.Open().front()->peerIP, QStringLiteral("10.0.0.1"));

    first->open = false;
    EXPECT_EQ(registry.Open().size(), 1u);
    EXPECT_EQ(CountsOf(registry.Totals()), (TCounts{.results = 4, .dropped = 5}));
    // A client that went without its end being marked leaves the list too.
    const std::weak_ptr<TConnectionCounters> gone = second;
    second.reset();
    EXPECT_TRUE(registry.Open().empty());
    EXPECT_TRUE(gone.expired());
    const TConnectionRegistry::TTotals totals = registry.Totals();
    EXPECT_EQ(totals.connections, 2u);
    EXPECT_EQ(CountsOf(totals), (TCounts{.results = 4, .dropped = 5}));
    // Reading the ended connection's counters afterwards is still safe.
    EXPECT_EQ(TConnectionCounters::Read(first->resultsSaved), 3u);
}

}  // namespace
