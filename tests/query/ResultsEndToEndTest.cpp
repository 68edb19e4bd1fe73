#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "ResultsTestSupport.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TConnectionHandler.h"
#include "link/TTcpContext.h"
#include "link/TTcpListener.h"
#include "util/TTextCodec.h"

// Result messages from an analyzer over a real loopback connection to the file
// in the results folder, compared byte for byte with the files in
// tests/data/results.

namespace {

using namespace Qt::Literals::StringLiterals;
using linktest::Frame;
using resultstest::ReadFile;

const QByteArray kH = "1H|\\^&|||Analyzer^1|||||||P|1";
const QByteArray kP = "2P|1||SMP01||SILVA^JOS\xC3\x89";  // UTF-8 on the link
const QByteArray kO = "3O|1|SMP01||^^^GLU";
const QByteArray kR = "4R|1|^^^GLU|98|mg/dL";
const QByteArray kL = "5L|1|N";

QByteArray Fixture(const char* pName)
{
    return ReadFile(QStringLiteral(QUILLON_TEST_DATA_DIR "/results/") + QString::fromLatin1(pName));
}

struct TTranscript
{
    const char* name;
    bool flowControl;
    std::vector<QByteArray> chunks;  // in flow control every frame gets an ACK, and an ENQ
    const char* fixture;
};

void PrintTo(const TTranscript& pTranscript, std::ostream* pOut)
{
    *pOut << pTranscript.name;
}

const TTranscript kTranscripts[] = {
    {"FlowControlFrameByFrame",
     true,
     {"\x05", Frame(kH), Frame(kP), Frame(kO), Frame(kR), Frame(kL), "\x04"},
     "flow-control.astm"},
    {"FlowControlFramesInOneChunk",
     true,
     {"\x05", Frame(kH) + Frame(kP) + Frame(kO) + Frame(kR) + Frame(kL), "\x04"},
     "flow-control.astm"},
    {"DirectTransmission",
     false,
     {kH.mid(1) + "\r" + kP.mid(1) + "\r", kO.mid(1) + "\r" + kR.mid(1) + "\r" + kL.mid(1) + "\r"},
     "direct.astm"},
    // The next transmission numbers its frames from 1 again.
    {"EarlyEotCompletedInTheNextTransmission",
     true,
     {"\x05", Frame(kH), Frame(kP), Frame(kO), "\x04", "\x05", Frame("1" + kR.mid(1)), Frame("2" + kL.mid(1)), "\x04"},
     "early-eot.astm"},
    {"RecordSplitOverIntermediateFrames",
     true,
     {"\x05",
      Frame(kH),
      Frame(kP),
      Frame(kO),
      Frame("4R|1|^^^GLU|", true),
      Frame("598|mg/dL"),
      Frame("6L|1|N"),
      "\x04"},
     "intermediate-frames.astm"},
};

// The test thread is the connection's thread: it plays the analyzer and runs
// one pass of the receive loop per chunk.
class TResultsOverTcpFixture : public resultstest::TResultsFolderTest
{
protected:
    void Play(const TTranscript& pTranscript)
    {
        for (const QByteArray& chunk : pTranscript.chunks) {
            linktest::SendAll(pair.analyzer, chunk);
            handler.TCPServerExecute(*pair.context);
            const qsizetype frames = chunk.count('\x02');
            const QByteArray acknowledgements = !pTranscript.flowControl || chunk == "\x04"
                                                    ? QByteArray()
                                                    : QByteArray(frames > 0 ? frames : 1, '\x06');
            EXPECT_EQ(linktest::ReadAvailable(pair.analyzer), acknowledgements);
        }
    }

    // A file named "afile" in the folder: a results setting below it cannot
    // be written.
    void PutAFileAtAFolderName()
    {
        QFile file(Directory() + u"afile"_s);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    // ENQ and the frames of the result message up to its terminator, each
    // acknowledged.
    void SendUpToTheTerminator()
    {
        for (const QByteArray& chunk : {QByteArray("\x05"), Frame(kH), Frame(kP), Frame(kO), Frame(kR)}) {
            Exchange(chunk, "\x06");
        }
    }

    // Sends pChunk, runs one pass of the receive loop and expects pReply.
    void Exchange(const QByteArray& pChunk, const QByteArray& pReply)
    {
        linktest::SendAll(pair.analyzer, pChunk);
        handler.TCPServerExecute(*pair.context);
        EXPECT_EQ(linktest::ReadAvailable(pair.analyzer), pReply) << pChunk.toStdString();
    }

    QString Saved(const QString& pPath, int pLines) const
    {
        return u"*** Resultado SALVO: %1 (%2 linhas)"_s.arg(pPath).arg(pLines);
    }

    std::mutex dbLock;
    linktest::TLogRecorder log;
    std::function<void(const QString&)> onLine;  // sees every line after the recorder
    TConnectionHandler handler{[this, record = log.Function()](const QString& pLine) {
                                   record(pLine);
                                   if (onLine) {
                                       onLine(pLine);
                                   }
                               },
                               config,
                               nullptr,
                               dbLock};
    linktest::TTcpPair pair = linktest::MakeTcpPair();
};

class TResultsOverTcpTest : public TResultsOverTcpFixture, public ::testing::WithParamInterface<TTranscript>
{};

TEST_P(TResultsOverTcpTest, SavesTheWholeMessage)
{
    const TTranscript& t = GetParam();
    Play(t);
    const QStringList lines = log.Lines();
    const qsizetype saved = lines.indexOf(Saved(Directory() + u"SMP01.astm"_s, 5));
    ASSERT_GE(saved, 0) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.value(saved + 1), u"---"_s);
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), Fixture(t.fixture));
    EXPECT_EQ(Files(), QStringList{u"SMP01.astm"_s});
    EXPECT_TRUE(pair.context->Data()->mainBuffer.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, TResultsOverTcpTest, ::testing::ValuesIn(kTranscripts), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// A transmission as the analyzer's link delivers it: each chunk is one read
// of the host, and the reply is what the analyzer must get for it.
struct TDelivery
{
    const char* name;
    int encoding;
    std::vector<std::pair<QByteArray, QByteArray>> chunks;  // an empty chunk: a pass with nothing to read
    QByteArray file;                                        // SMP01.astm, byte for byte
};

void PrintTo(const TDelivery& pDelivery, std::ostream* pOut)
{
    *pOut << pDelivery.name;
}

// ENQ, the frames cut into chunks by pCut (a list of chunk lengths over the
// frames' bytes, the last chunk taking the rest), and EOT. A frame is
// acknowledged in the reply to the chunk that brings its LF.
std::vector<std::pair<QByteArray, QByteArray>> Deliver(const QList<QByteArray>& pFrames,
                                                       const std::function<QList<int>(const QByteArray&)>& pCut)
{
    QByteArray bytes;
    QList<qsizetype> ends;
    for (const QByteArray& frame : pFrames) {
        bytes += frame;
        ends.append(bytes.size() - 1);
    }
    std::vector<std::pair<QByteArray, QByteArray>> chunks = {{"\x05", "\x06"}};
    qsizetype at = 0;
    for (const int length : pCut(bytes)) {
        const QByteArray chunk = bytes.mid(at, length);
        const qsizetype acknowledged =
            std::count_if(ends.begin(), ends.end(), [&](qsizetype pEnd) { return pEnd >= at && pEnd < at + length; });
        chunks.emplace_back(chunk, QByteArray(acknowledged, '\x06'));
        at += length;
    }
    chunks.emplace_back("\x04", "");
    return chunks;
}

const QList<QByteArray> kFrames = {Frame(kH), Frame(kP), Frame(kO), Frame(kR), Frame(kL)};

// Chunk lengths that cut every frame at pCut(frame length).
std::function<QList<int>(const QByteArray&)> EachFrame(std::function<QList<int>(int)> pCut)
{
    return [pCut](const QByteArray&) {
        QList<int> lengths;
        for (const QByteArray& frame : kFrames) {
            lengths += pCut(int(frame.size()));
        }
        return lengths;
    };
}

const QByteArray kFlowControlFile =
    "1H|\\^&|||Analyzer^1|||||||P|1\r\n2P|1||SMP01||SILVA^JOS\xC9\r\n3O|1|SMP01||^^^GLU\r\n"
    "4R|1|^^^GLU|98|mg/dL\r\n5L|1|N\r\n";

// A frame without ETX or ETB and without checksum, as some analyzers send.
QByteArray OpenFrame(const QByteArray& pText)
{
    return "\x02" + pText + "\r";
}

// Each frame without its CR LF, answered after the wait for them; pLate:
// the CR LF follow then, unanswered.
std::vector<std::pair<QByteArray, QByteArray>> EndedEarly(bool pLate)
{
    std::vector<std::pair<QByteArray, QByteArray>> chunks = {{"\x05", "\x06"}};
    for (const QByteArray& frame : kFrames) {
        chunks.emplace_back(frame.chopped(2), "");
        chunks.emplace_back("", "\x06");
        if (pLate) {
            chunks.emplace_back("\r\n", "");
        }
    }
    chunks.emplace_back("\x04", "");
    return chunks;
}

const TDelivery kDeliveries[] = {
    {"FramePerChunk", 20, Deliver(kFrames, EachFrame([](int pSize) { return QList<int>{pSize}; })), kFlowControlFile},
    {"ByteByByte",
     20,
     Deliver(kFrames, [](const QByteArray& pBytes) { return QList<int>(pBytes.size(), 1); }),
     kFlowControlFile},
    {"TwoHalves",
     20,
     Deliver(kFrames, EachFrame([](int pSize) {
                 return QList<int>{pSize / 2, pSize - pSize / 2};
             })),
     kFlowControlFile},
    {"ChecksumInTheNextChunk",
     20,
     Deliver(kFrames, EachFrame([](int pSize) {
                 return QList<int>{pSize - 4, 4};
             })),
     kFlowControlFile},
    {"CutBetweenTheChecksumDigits",
     20,
     Deliver(kFrames, EachFrame([](int pSize) {
                 return QList<int>{pSize - 3, 3};
             })),
     kFlowControlFile},
    {"ClosingCrLfApart",
     20,
     Deliver(kFrames, EachFrame([](int pSize) {
                 return QList<int>{pSize - 2, 1, 1};
             })),
     kFlowControlFile},
    // The CR LF of each frame stays out of the next frame's record.
    {"AllFramesInOneChunk",
     20,
     Deliver(kFrames, [](const QByteArray& pBytes) { return QList<int>{int(pBytes.size())}; }),
     kFlowControlFile},
    // Frames that end at their checksum: each is answered when the wait for
    // its CR LF runs out, and a CR LF that still comes is not answered again.
    // An EOT that shares the read with the last frame, or with its CR LF,
    // ends the transmission at once; intermediate frames in one read too.
    {"LastFrameAndEotInOneChunk",
     20,
     {{"\x05", "\x06"},
      {Frame(kH), "\x06"},
      {Frame(kP), "\x06"},
      {Frame(kO), "\x06"},
      {Frame(kR), "\x06"},
      {Frame(kL) + "\x04", "\x06"}},
     kFlowControlFile},
    {"CrLfAndEotInOneChunk",
     20,
     {{"\x05", "\x06"},
      {Frame(kH) + Frame(kP) + Frame(kO) + Frame(kR), "\x06\x06\x06\x06"},
      {Frame(kL).chopped(2), ""},
      {"\r\n\x04", "\x06"}},
     kFlowControlFile},
    {"IntermediateFramesAndEotInOneChunk",
     20,
     {{"\x05", "\x06"},
      {Frame(kH) + Frame(kP) + Frame(kO) + Frame("4R|1|^^^GLU|", true) + Frame("598|mg/dL") + Frame("6L|1|N") + "\x04",
       "\x06\x06\x06\x06\x06\x06"}},
     Fixture("intermediate-frames.astm")},
    {"FramesWithoutCrLf", 20, EndedEarly(false), kFlowControlFile},
    {"CrLfAfterTheWait", 20, EndedEarly(true), kFlowControlFile},
    {"EnqWithTheFirstFrame",
     20,
     {{"\x05" + Frame(kH), "\x06\x06"},
      {Frame(kP), "\x06"},
      {Frame(kO), "\x06"},
      {Frame(kR), "\x06"},
      {Frame(kL), "\x06"},
      {"\x04", ""}},
     kFlowControlFile},
    // An analyzer that frames without ETX: each frame is acknowledged once no
    // further byte has come for a while.
    {"FramesWithoutEnd",
     20,
     {{"\x05", "\x06"},
      {OpenFrame(kH), ""},
      {"", "\x06"},
      {OpenFrame(kP), ""},
      {"", "\x06"},
      {OpenFrame(kO), ""},
      {"", "\x06"},
      {OpenFrame(kR), ""},
      {"", "\x06"},
      {OpenFrame(kL), ""},
      {"", "\x06"},
      {"\x04", ""}},
     kFlowControlFile},
};

class TResultsDeliveryTest : public TResultsOverTcpFixture, public ::testing::WithParamInterface<TDelivery>
{};

// However the frames are cut into reads, each is acknowledged once, when it is
// complete, and the message is saved once, as sent.
TEST_P(TResultsDeliveryTest, OneAckPerFrameAndTheMessageSavedOnce)
{
    const TDelivery& d = GetParam();
    TConfigValues values = *config.Snapshot();
    values.tcpServer.encoding = d.encoding;
    config.Publish(values);
    handler.timers.openFrameMs = 100;
    handler.timers.trailerMs = 100;
    for (std::size_t i = 0; i < d.chunks.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "chunk " << i);
        const auto& [chunk, reply] = d.chunks[i];
        if (!chunk.isEmpty()) {
            linktest::SendAll(pair.analyzer, chunk);
        }
        handler.TCPServerExecute(*pair.context);
        EXPECT_EQ(linktest::ReadAvailable(pair.analyzer), reply);
    }
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), d.file);
    EXPECT_EQ(Files(), QStringList{u"SMP01.astm"_s});
    EXPECT_EQ(pair.context->Data()->role, NeutralRole);
    EXPECT_EQ(log.Lines().filter(u"Resultado SALVO"_s).size(), 1);
    EXPECT_EQ(log.Lines().filter(u"[AVISO]"_s), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Table, TResultsDeliveryTest, ::testing::ValuesIn(kDeliveries), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

using linktest::Utf16Frame;

std::vector<std::pair<QByteArray, QByteArray>> FramePerChunk(const QList<QByteArray>& pFrames)
{
    std::vector<std::pair<QByteArray, QByteArray>> chunks = {{"\x05", "\x06"}};
    for (const QByteArray& frame : pFrames) {
        chunks.emplace_back(frame, "\x06");
    }
    chunks.emplace_back("\x04", "");
    return chunks;
}

const QByteArray kAccentedFile = "1H|\\^&|||Analyzer^1|||||||P|1\r\n2P|1||SMP01||JOS\xC9\r\n4O|1|SMP01||^^^GLU\r\n"
                                 "5R|1|^^^GLU|98|\x80/dL\r\n6L|1|N\r\n";

// A character cut by the end of an intermediate frame is joined before it is
// decoded, and the record is saved as sent (the file in Windows-1252).
const TDelivery kCutCharacters[] = {
    {"Utf8EAcuteCutAfterItsFirstByte",
     20,
     FramePerChunk({Frame(kH),
                    Frame("2P|1||SMP01||JOS\xC3", true),
                    Frame("3\x89"),
                    Frame("4O|1|SMP01||^^^GLU"),
                    Frame("5R|1|^^^GLU|98|\xE2\x82\xAC/dL"),
                    Frame("6L|1|N")}),
     kAccentedFile},
    {"Utf8EuroCutAfterItsFirstByte",
     20,
     FramePerChunk({Frame(kH),
                    Frame("2P|1||SMP01||JOS\xC3\x89", true),
                    Frame("3"),
                    Frame("4O|1|SMP01||^^^GLU"),
                    Frame("5R|1|^^^GLU|98|\xE2", true),
                    Frame("6\x82\xAC/dL"),
                    Frame("7L|1|N")}),
     "1H|\\^&|||Analyzer^1|||||||P|1\r\n2P|1||SMP01||JOS\xC9\r\n4O|1|SMP01||^^^GLU\r\n5R|1|^^^GLU|98|\x80/dL\r\n"
     "7L|1|N\r\n"},
    {"Utf8EuroCutAfterItsSecondByteInOneChunk",
     20,
     {{"\x05", "\x06"},
      {Frame(kH) + Frame("2P|1||SMP01||JOS\xC3\x89") + Frame("3O|1|SMP01||^^^GLU")
           + Frame("4R|1|^^^GLU|98|\xE2\x82", true) + Frame("5\xAC/dL") + Frame("6L|1|N"),
       "\x06\x06\x06\x06\x06\x06"},
      {"\x04", ""}},
     "1H|\\^&|||Analyzer^1|||||||P|1\r\n2P|1||SMP01||JOS\xC9\r\n3O|1|SMP01||^^^GLU\r\n4R|1|^^^GLU|98|\x80/dL\r\n"
     "6L|1|N\r\n"},
    {"Utf16EAcuteAndEuroAtAFrameBoundary",
     30,
     FramePerChunk({Utf16Frame(QString::fromUtf8(kH)),
                    Utf16Frame(u"2P|1||SMP01||JOSÉ"_s, true),
                    Utf16Frame(u"3"_s),
                    Utf16Frame(u"4O|1|SMP01||^^^GLU"_s),
                    Utf16Frame(u"5R|1|^^^GLU|98|"_s, true),
                    Utf16Frame(u"6€/dL"_s),
                    Utf16Frame(u"7L|1|N"_s)}),
     "1H|\\^&|||Analyzer^1|||||||P|1\r\n2P|1||SMP01||JOS\xC9\r\n4O|1|SMP01||^^^GLU\r\n5R|1|^^^GLU|98|\x80/dL\r\n"
     "7L|1|N\r\n"},
    // A character outside the basic plane cut between its two code units: one
    // character, written as one "?" in Windows-1252.
    {"Utf16SurrogatePairCut",
     30,
     FramePerChunk({Utf16Frame(QString::fromUtf8(kH)),
                    Utf16Frame(u"2P|1||SMP01||JOS"_s + QChar(0xD834), true),
                    Utf16Frame(u"3"_s + QChar(0xDD1E)),
                    Utf16Frame(u"4O|1|SMP01||^^^GLU"_s),
                    Utf16Frame(u"5R|1|^^^GLU|98|mg/dL"_s),
                    Utf16Frame(u"6L|1|N"_s)}),
     "1H|\\^&|||Analyzer^1|||||||P|1\r\n2P|1||SMP01||JOS?\r\n4O|1|SMP01||^^^GLU\r\n5R|1|^^^GLU|98|mg/dL\r\n"
     "6L|1|N\r\n"},
};

INSTANTIATE_TEST_SUITE_P(CutCharacters,
                         TResultsDeliveryTest,
                         ::testing::ValuesIn(kCutCharacters),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

// The frame that completes a message is answered only once the message is
// saved, and refused (NAK) while it cannot be: the analyzer sends it again,
// and the repeat that can be saved is acknowledged.
TEST_F(TResultsOverTcpFixture, TheLastFrameIsRefusedUntilTheMessageIsSaved)
{
    ASSERT_NO_FATAL_FAILURE(PutAFileAtAFolderName());
    SetDirectory(Directory() + u"afile/results"_s);
    SendUpToTheTerminator();
    Exchange(Frame(kL), "\x15");
    Exchange(Frame(kL), "\x15");
    const QString refused = u"[ERRO] Resultado não pôde ser guardado (TClient.ProcessResults() -> Erro: falha ao "
                            u"gravar o arquivo %1afile/results/SMP01.astm: Not a directory): quadro recusado para que "
                            u"o equipamento o reenvie"_s.arg(Directory());
    EXPECT_EQ(log.Count(refused), 2) << log.Lines().join(u'\n').toStdString();
    EXPECT_EQ(Files(), QStringList{u"afile"_s});

    SetDirectory(folder.path());
    Exchange(Frame(kL), "\x06");
    Exchange("\x04", "");
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), Fixture("flow-control.astm"));
    EXPECT_EQ(Files(), (QStringList{u"SMP01.astm"_s, u"afile"_s}));
    EXPECT_EQ(log.Lines().filter(u"Resultado SALVO"_s).size(), 1);
    EXPECT_EQ(log.Lines().filter(u"Mensagem incompleta"_s), QStringList{});
}

// The analyzer gives up on the refused frame and ends with EOT: it still
// holds the message, so what came of it is dropped, said in the log, and the
// message sent again later is saved whole, once.
TEST_F(TResultsOverTcpFixture, AMessageTheAnalyzerGivesUpOnIsDropped)
{
    ASSERT_NO_FATAL_FAILURE(PutAFileAtAFolderName());
    SetDirectory(Directory() + u"afile/results"_s);
    SendUpToTheTerminator();
    Exchange(Frame(kL), "\x15");
    Exchange("\x04", "");
    EXPECT_TRUE(log.Lines().contains(u"*** [AVISO] Mensagem incompleta descartada (4 linhas):\r\n"_s
                                     + QString::fromUtf8(kH + "\r\n" + kP + "\r\n" + kO + "\r\n" + kR + "\r\n")))
        << log.Lines().join(u'\n').toStdString();
    EXPECT_TRUE(pair.context->Data()->mainBuffer.isEmpty());
    EXPECT_EQ(pair.context->Data()->role, NeutralRole);

    log.Take();
    SetDirectory(folder.path());
    Play(kTranscripts[0]);
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), Fixture("flow-control.astm"));
    EXPECT_EQ(log.Take().filter(u"Mensagem incompleta"_s), QStringList{});
}

// A refused frame that comes again only after the receiver timer ended the
// transmission completes the message it belongs to, not one of its own.
TEST_F(TResultsOverTcpFixture, ARefusedFrameRepeatedAfterTheReceiverTimer)
{
    handler.timers.receiverMs = 50;
    ASSERT_NO_FATAL_FAILURE(PutAFileAtAFolderName());
    SetDirectory(Directory() + u"afile/results"_s);
    SendUpToTheTerminator();
    Exchange(Frame(kL), "\x15");
    const QString expired = u"*** [AVISO] Nenhum quadro nem EOT do equipamento em 50 ms: recepção encerrada como se o "
                            u"EOT tivesse chegado."_s;
    const auto deadline = std::chrono::steady_clock::now() + linktest::kDeadline;
    while (!log.Lines().contains(expired) && std::chrono::steady_clock::now() < deadline) {
        handler.TCPServerExecute(*pair.context);
    }
    ASSERT_TRUE(log.Lines().contains(expired)) << log.Lines().join(u'\n').toStdString();

    SetDirectory(folder.path());
    Exchange(Frame(kL), "\x06");
    Exchange("\x04", "");
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), Fixture("flow-control.astm"));
    EXPECT_EQ(Files(), (QStringList{u"SMP01.astm"_s, u"afile"_s}));
}

// A frame that ends two messages, the second of which cannot be saved: the
// frame is refused, and its repeat saves the second and finds the first saved.
TEST_F(TResultsOverTcpFixture, AFrameEndingTwoMessagesIsRefusedWhole)
{
    ASSERT_NO_FATAL_FAILURE(PutAFileAtAFolderName());
    onLine = [this](const QString& pLine) {
        if (pLine.startsWith(u"*** Resultado SALVO"_s)) {
            SetDirectory(Directory() + u"afile/results"_s);
        }
    };
    for (const QByteArray& chunk : {QByteArray("\x05"), Frame("1H|1"), Frame("2P|1||SMP01"), Frame("3O|1|SMP01")}) {
        Exchange(chunk, "\x06");
    }
    const QByteArray both = Frame("4L|1|N\rH|2\rP|1||SMP02\rO|1|SMP02\rL|1|N");
    Exchange(both, "\x15");
    onLine = {};
    SetDirectory(folder.path());
    Exchange(both, "\x06");
    Exchange("\x04", "");
    EXPECT_EQ(Files(), (QStringList{u"SMP01.astm"_s, u"SMP02.astm"_s, u"afile"_s}));
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), "1H|1\r\n2P|1||SMP01\r\n3O|1|SMP01\r\n4L|1|N\r\n");
    EXPECT_EQ(ReadFile(Directory() + u"SMP02.astm"_s), "H|2\r\nP|1||SMP02\r\nO|1|SMP02\r\nL|1|N\r\n");
    EXPECT_EQ(log.Lines().filter(u"Mensagem repetida pelo equipamento"_s).size(), 1);
}

// The last frame of an analyzer that counts its checksums its own way, when
// its message cannot be saved: refused, and taken as the analyzer counts once
// it can be saved.
TEST_F(TResultsOverTcpFixture, AFrameTakenAsCountedIsRefusedWhileItCannotBeSaved)
{
    ASSERT_NO_FATAL_FAILURE(PutAFileAtAFolderName());
    SetDirectory(Directory() + u"afile/results"_s);
    SendUpToTheTerminator();
    const QByteArray last = "\x02" + kL + "\r\x03" + "00\r\n";
    Exchange(last, "\x15");  // the checksum
    Exchange(last, "\x15");  // taken as counted, but not saved
    SetDirectory(folder.path());
    Exchange(last, "\x06");
    Exchange("\x04", "");
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), Fixture("flow-control.astm"));
    EXPECT_EQ(log.Lines().filter(u"Quadro repetido com o mesmo checksum divergente"_s).size(), 2);
}

// When the analyzer reads the ACK of the last frame, the file is there: the
// log line of the save comes while no reply is on its way yet.
TEST_F(TResultsOverTcpFixture, TheFileExistsBeforeTheLastAck)
{
    int waitingAtSave = -1;
    bool existedAtSave = false;
    onLine = [&](const QString& pLine) {
        if (pLine.startsWith(u"*** Resultado SALVO"_s)) {
            existedAtSave = QFile::exists(Directory() + u"SMP01.astm"_s);
            waitingAtSave = int(linktest::ReadAvailable(pair.analyzer).size());
        }
    };
    SendUpToTheTerminator();
    Exchange(Frame(kL), "\x06");
    EXPECT_TRUE(existedAtSave);
    EXPECT_EQ(waitingAtSave, 0);
}

// The connection ends: after the last frame's ACK the message is saved and
// nothing is said of it; inside a message, the lines that came are dropped
// with a line that says so.
TEST_F(TResultsOverTcpFixture, TheConnectionEndsAfterOrInsideAMessage)
{
    const QString dropped = u"[AVISO] Conexão encerrada no meio de uma mensagem: 3 linha(s) descartada(s); o "
                            u"equipamento deve enviá-la de novo."_s;
    {
        linktest::TTcpPair whole = linktest::MakeTcpPair();
        for (const QByteArray& chunk : {QByteArray("\x05"), Frame(kH), Frame(kP), Frame(kO), Frame(kR), Frame(kL)}) {
            linktest::SendAll(whole.analyzer, chunk);
            handler.TCPServerExecute(*whole.context);
            EXPECT_EQ(linktest::ReadAvailable(whole.analyzer), "\x06");
        }
        close(whole.analyzer);
        handler.TCPServerDisconnect(*whole.context);
        EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), Fixture("flow-control.astm"));
        EXPECT_EQ(log.Lines().filter(u"no meio de uma mensagem"_s), QStringList{});
    }
    for (const QByteArray& chunk : {QByteArray("\x05"), Frame(kH), Frame(kP), Frame("3O|1|SMP02")}) {
        Exchange(chunk, "\x06");
    }
    close(pair.analyzer);
    pair.analyzer = -1;
    handler.TCPServerDisconnect(*pair.context);
    EXPECT_EQ(log.Count(dropped), 1) << log.Lines().join(u'\n').toStdString();
    EXPECT_EQ(Files(), QStringList{u"SMP01.astm"_s});
    // Inside a frame: each record of its text counts.
    linktest::TTcpPair inFrame = linktest::MakeTcpPair();
    for (const QByteArray& chunk : {QByteArray("\x05"),
                                    Frame("1H|1")
                                        + "\x02"
                                          "2P|1||SMP03\rO|1|SMP03\rR|1|^^^GLU|98\r"}) {
        linktest::SendAll(inFrame.analyzer, chunk);
        handler.TCPServerExecute(*inFrame.context);
    }
    close(inFrame.analyzer);
    handler.TCPServerDisconnect(*inFrame.context);
    EXPECT_EQ(log.Count(u"[AVISO] Conexão encerrada no meio de uma mensagem: 4 linha(s) descartada(s); o "
                        u"equipamento deve enviá-la de novo."_s),
              1);
}

// Without flow control, from a serial line bridged to TCP: every byte comes
// alone. The terminator record is saved whole, with or without its CR (without
// it, once the line has been quiet for a while).
TEST_F(TResultsOverTcpFixture, DirectMessageByteByByte)
{
    handler.timers.unterminatedLineMs = 50;
    struct TCase
    {
        const char* name;
        QByteArray message;
        QByteArray file;  // SMP01.astm
    };
    // Two results of the sample, each with a comment of its own: the same
    // message twice is the analyzer repeating it.
    const TCase cases[] = {
        {.name = "L with CR",
         .message = "H|\\^&\rP|1||SMP01\rO|1|SMP01||^^^GLU\rR|1|^^^GLU|98|mg/dL\rC|1|I|one\rL|1|N\r",
         .file = "H|\\^&\r\nP|1||SMP01\r\nO|1|SMP01||^^^GLU\r\nR|1|^^^GLU|98|mg/dL\r\nC|1|I|one\r\nL|1|N\r\n"},
        {.name = "L without CR",
         .message = "H|\\^&\rP|1||SMP01\rO|1|SMP01||^^^GLU\rR|1|^^^GLU|98|mg/dL\rC|1|I|two\rL|1|N",
         .file = "H|\\^&\r\nP|1||SMP01\r\nO|1|SMP01||^^^GLU\r\nR|1|^^^GLU|98|mg/dL\r\nC|1|I|two\r\nL|1|N\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TTranscript transcript{"Bytes", false, {}, ""};
        for (const char byte : c.message) {
            transcript.chunks.emplace_back(1, byte);
        }
        log.Take();
        Play(transcript);
        const QString path = Directory() + u"SMP01.astm"_s;
        const auto deadline = std::chrono::steady_clock::now() + linktest::kDeadline;
        while (!QFile::exists(path) && std::chrono::steady_clock::now() < deadline) {
            handler.TCPServerExecute(*pair.context);
        }
        EXPECT_EQ(ReadFile(path), c.file);
        EXPECT_EQ(log.Lines().filter(u"Linha sem prefixo"_s), QStringList());
        EXPECT_TRUE(pair.context->Data()->partialLine.isEmpty());
        QFile::remove(path);
    }
}

// Two result messages in one transmission: each in a file of its own, named
// after its own sample. The first message has eight frames, so the numbers of
// the second wrap round to the 2P that the naming rule reads.
TEST_F(TResultsOverTcpFixture, TwoResultMessagesInOneTransmission)
{
    Play({"TwoMessages",
          true,
          {"\x05",
           Frame(kH),
           Frame(kP),
           Frame(kO),
           Frame(kR),
           Frame("5R|2|^^^CREA|0.9|mg/dL"),
           Frame("6C|1"),
           Frame("7C|2"),
           Frame("0L|1|N"),
           Frame("1H|\\^&|||Analyzer^1|||||||P|1"),
           Frame("2P|1||SMP02"),
           Frame("3O|1|SMP02||^^^GLU"),
           Frame("4R|1|^^^GLU|105|mg/dL"),
           Frame("5L|1|N"),
           "\x04"},
          ""});
    EXPECT_EQ(Files(), (QStringList{u"SMP01.astm"_s, u"SMP02.astm"_s}));
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s),
              "1H|\\^&|||Analyzer^1|||||||P|1\r\n2P|1||SMP01||SILVA^JOS\xC9\r\n3O|1|SMP01||^^^GLU\r\n4R|1|^^^GLU|98|"
              "mg/dL\r\n5R|2|^^^CREA|0.9|mg/dL\r\n6C|1\r\n7C|2\r\n0L|1|N\r\n");
    EXPECT_EQ(ReadFile(Directory() + u"SMP02.astm"_s),
              "1H|\\^&|||Analyzer^1|||||||P|1\r\n2P|1||SMP02\r\n3O|1|SMP02||^^^GLU\r\n4R|1|^^^GLU|105|mg/dL\r\n"
              "5L|1|N\r\n");
    EXPECT_TRUE(pair.context->Data()->mainBuffer.isEmpty());
}

// Without flow control, a chunk that goes on past its terminator: the message
// is saved at once, and the lines after it wait for the rest of theirs.
TEST_F(TResultsOverTcpFixture, DirectChunkGoingOnPastItsTerminator)
{
    Play({"PastTheTerminator",
          false,
          {"H|1\rP|1||SMP01\rO|1|SMP01\rL|1|N\rH|2\rP|1||SMP02\r", "O|1|SMP02\rL|1|N\r"},
          ""});
    EXPECT_EQ(Files(), (QStringList{u"SMP01.astm"_s, u"SMP02.astm"_s}));
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), "H|1\r\nP|1||SMP01\r\nO|1|SMP01\r\nL|1|N\r\n");
    EXPECT_EQ(ReadFile(Directory() + u"SMP02.astm"_s), "H|2\r\nP|1||SMP02\r\nO|1|SMP02\r\nL|1|N\r\n");
}

// A message that cannot be saved does not keep the next message of the
// transmission from being saved: the operator mends the results folder as
// soon as the error shows, and the refused frame's repeat is saved.
TEST_F(TResultsOverTcpFixture, AFailedMessageDoesNotStopTheNextOne)
{
    ASSERT_NO_FATAL_FAILURE(PutAFileAtAFolderName());
    SetDirectory(Directory() + u"afile/results"_s);
    onLine = [this](const QString& pLine) {
        if (pLine.startsWith(u"[ERRO] Resultado não pôde ser guardado"_s)) {
            SetDirectory(folder.path());
        }
    };
    for (const QByteArray& chunk : {QByteArray("\x05"),
                                    Frame("1H|1"),
                                    Frame("2P|1||SMP01"),
                                    Frame("3C|1"),
                                    Frame("4C|2"),
                                    Frame("5C|3"),
                                    Frame("6C|4"),
                                    Frame("7C|5")}) {
        Exchange(chunk, "\x06");
    }
    Exchange(Frame("0L|1|N"), "\x15");
    for (const QByteArray& chunk : {Frame("0L|1|N"), Frame("1H|2"), Frame("2P|1||SMP02"), Frame("3L|1|N")}) {
        Exchange(chunk, "\x06");
    }
    Exchange("\x04", "");
    EXPECT_EQ(Files(), (QStringList{u"SMP01.astm"_s, u"SMP02.astm"_s, u"afile"_s}));
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s),
              "1H|1\r\n2P|1||SMP01\r\n3C|1\r\n4C|2\r\n5C|3\r\n6C|4\r\n7C|5\r\n0L|1|N\r\n");
    EXPECT_EQ(ReadFile(Directory() + u"SMP02.astm"_s), "1H|2\r\n2P|1||SMP02\r\n3L|1|N\r\n");
}

// The analyzer goes silent in the middle of its transmission: the receiver
// timer takes what came as if EOT had come; frames that still come start a
// new transmission, are acknowledged and complete the message.
TEST_F(TResultsOverTcpFixture, ReceiverTimerThenLateFrames)
{
    handler.timers.receiverMs = 50;
    Play({"BeforeTheSilence", true, {"\x05", Frame(kH), Frame(kP), Frame(kO)}, ""});
    const QString expired = u"*** [AVISO] Nenhum quadro nem EOT do equipamento em 50 ms: recepção encerrada como se o "
                            u"EOT tivesse chegado."_s;
    const auto deadline = std::chrono::steady_clock::now() + linktest::kDeadline;
    while (!log.Lines().contains(expired) && std::chrono::steady_clock::now() < deadline) {
        handler.TCPServerExecute(*pair.context);
    }
    ASSERT_TRUE(log.Lines().contains(expired)) << log.Lines().join(u'\n').toStdString();
    EXPECT_EQ(pair.context->Data()->role, NeutralRole);
    EXPECT_TRUE(log.Lines().contains(u"*** Mensagem de resultados incompleta. Aguardando resto da transmissão..."_s));
    log.Take();

    Play({"LateFrames", true, {Frame(kR), Frame(kL), "\x04"}, ""});
    EXPECT_TRUE(log.Lines().contains(u"*** Quadro recebido após o tempo de espera: início de nova transmissão."_s));
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), Fixture("flow-control.astm"));
}

// Several analyzers over the real listener, each with its own connection
// thread, all sending results for the same sample at once.
TEST(TResultsManyConnectionsTest, SameSampleFromManyConnectionsKeepsEveryFile)
{
    linktest::TResultsConfig setup;
    ASSERT_TRUE(setup.folder.isValid());
    const QTemporaryDir& folder = setup.folder;
    TConfigJson& config = setup.config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler(log.Function(), config, nullptr, dbLock);
    TTcpListener server;
    handler.AttachTo(server);
    QString error;
    ASSERT_TRUE(server.Start(u"127.0.0.1"_s, 0, error)) << error.toStdString();

    constexpr int kAnalyzers = 6;
    constexpr int kMessages = 10;
    std::vector<std::thread> analyzers;
    std::vector<int> failures(kAnalyzers, 0);
    for (int a = 0; a < kAnalyzers; ++a) {
        analyzers.emplace_back([&, a, port = server.Port()] {
            const int fd = linktest::ConnectTo(port);
            if (fd < 0) {
                failures[size_t(a)] = -1;
                return;
            }
            for (int m = 0; m < kMessages; ++m) {
                const QByteArray result = "4R|1|^^^A" + QByteArray::number(a) + "|" + QByteArray::number(m);
                for (const QByteArray& chunk :
                     {QByteArray("\x05"), Frame(kH), Frame(kP), Frame(kO), Frame(result), Frame(kL)}) {
                    linktest::SendAll(fd, chunk);
                    if (linktest::ReadExactly(fd, 1) != "\x06") {
                        ++failures[size_t(a)];
                    }
                }
                linktest::SendAll(fd, "\x04");
            }
            close(fd);
        });
    }
    for (auto& analyzer : analyzers) {
        analyzer.join();
    }
    const QString savedPrefix = u"*** Resultado SALVO: "_s;
    const bool allSaved = log.WaitFor(
        [&](const QStringList& pLines) { return pLines.filter(savedPrefix).size() == kAnalyzers * kMessages; });
    server.Stop();
    ASSERT_TRUE(allSaved) << log.Lines().join(u'\n').toStdString();
    for (const int failure : failures) {
        EXPECT_EQ(failure, 0);
    }

    const QStringList files = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(files.size(), kAnalyzers * kMessages);
    QSet<QByteArray> results;
    for (const QString& file : files) {
        EXPECT_TRUE(file.startsWith(u"SMP01"_s) && file.endsWith(u".astm"_s)) << file.toStdString();
        const QByteArray content = ReadFile(folder.path() + u'/' + file);
        const QList<QByteArray> lines = content.split('\n');
        ASSERT_EQ(lines.size(), 6) << content.toStdString();
        results.insert(lines.at(3));
    }
    EXPECT_EQ(results.size(), kAnalyzers * kMessages);
}

// An analyzer that missed our final ACK sends the whole message again on a
// new connection: every frame of it is acknowledged, and the result is kept
// in one file.
TEST(TResultsManyConnectionsTest, AMessageSentAgainOnANewConnectionIsStoredOnce)
{
    linktest::TResultsConfig setup;
    ASSERT_TRUE(setup.folder.isValid());
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler(log.Function(), setup.config, nullptr, dbLock);
    TTcpListener server;
    handler.AttachTo(server);
    QString error;
    ASSERT_TRUE(server.Start(u"127.0.0.1"_s, 0, error)) << error.toStdString();

    const QString path = setup.folder.path() + u"/SMP01.astm"_s;
    const QString saved = u"*** Resultado SALVO: %1 (5 linhas)"_s.arg(path);
    const QString repeated =
        u"*** Mensagem repetida pelo equipamento, já salva em %1: confirmada sem gravar de novo."_s.arg(path);
    for (const char* connection : {"first", "again"}) {
        SCOPED_TRACE(connection);
        const int fd = linktest::ConnectTo(server.Port());
        ASSERT_GE(fd, 0);
        for (const QByteArray& chunk : {QByteArray("\x05"), Frame(kH), Frame(kP), Frame(kO), Frame(kR), Frame(kL)}) {
            linktest::SendAll(fd, chunk);
            EXPECT_EQ(linktest::ReadExactly(fd, 1), "\x06");
        }
        linktest::SendAll(fd, "\x04");
        close(fd);
    }
    const bool answered = log.WaitFor([&](const QStringList& pLines) { return pLines.contains(repeated); });
    server.Stop();
    ASSERT_TRUE(answered);
    EXPECT_EQ(log.Lines().filter(u"*** Resultado SALVO: "_s), QStringList{saved});
    EXPECT_EQ(QDir(setup.folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"SMP01.astm"_s});
    EXPECT_EQ(ReadFile(path), Fixture("flow-control.astm"));
}

}  // namespace
