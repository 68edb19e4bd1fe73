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
     "flow-control-one-chunk.astm"},
    {"DirectTransmission",
     false,
     {kH.mid(1) + "\r" + kP.mid(1) + "\r", kO.mid(1) + "\r" + kR.mid(1) + "\r" + kL.mid(1) + "\r"},
     "direct.astm"},
    {"EarlyEotCompletedInTheNextTransmission",
     true,
     {"\x05", Frame(kH), Frame(kP), Frame(kO), "\x04", "\x05", Frame(kR), Frame(kL), "\x04"},
     "flow-control.astm"},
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

    QString Saved(const QString& pPath, int pLines) const
    {
        return u"*** Resultado SALVO: %1 (%2 linhas)"_s.arg(pPath).arg(pLines);
    }

    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler{log.Function(), config, nullptr, dbLock};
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

TEST_F(TResultsOverTcpFixture, AFailedWriteIsLoggedAndTheMessageWaits)
{
    {
        QFile file(Directory() + u"afile"_s);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    SetDirectory(Directory() + u"afile/results"_s);
    Play(kTranscripts[0]);
    const QString error = u"[ERRO] Exception - (127.0.0.1:%1): TClient.ProcessResults() -> Erro: falha ao gravar o "
                          u"arquivo %2afile/results/SMP01.astm: Not a directory"_s.arg(pair.context->PeerPort())
                              .arg(Directory());
    EXPECT_EQ(log.Count(error), 1) << log.Lines().join(u'\n').toStdString();
    EXPECT_EQ(pair.context->Data()->mainBuffer.size(), 5);
    EXPECT_EQ(pair.context->Data()->role, NeutralRole);

    // The connection goes on: the next message, with the folder mended, is saved.
    log.Take();
    SetDirectory(folder.path());
    Play(kTranscripts[0]);
    const QStringList lines = log.Take();
    EXPECT_TRUE(
        lines.contains(u"*** [AVISO] Mensagem incompleta descartada (5 linhas):\r\n"_s
                       + QString::fromUtf8(kH + "\r\n" + kP + "\r\n" + kO + "\r\n" + kR + "\r\n" + kL + "\r\n")))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(Saved(Directory() + u"SMP01.astm"_s, 5)));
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

}  // namespace
