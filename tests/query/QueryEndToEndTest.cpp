#include <chrono>
#include <thread>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "QueryTestSupport.h"
#include "link/TConnectionHandler.h"
#include "link/TTcpListener.h"

// An analyzer asks over a real loopback connection and the listener's own
// connection thread answers from the LIS test database; the answer's records
// are compared with the files in tests/data/query.

namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using linktest::Frame;
using querytest::AnalyzerSettings;
using querytest::AnswerFixture;

constexpr auto kDeadline = 20s;

// Reads one reply of the host: a single control byte, or a frame up to its
// closing LF (or a line up to its CR without flow control). Fails the test
// with what came so far when the deadline passes or the host closes.
QByteArray ReadReply(int pFd, bool pFramed)
{
    QByteArray bytes;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        const bool complete =
            pFramed ? (bytes.size() == 1 && bytes.at(0) != '\x02') || bytes.endsWith('\n') : bytes.endsWith('\r');
        if (complete) {
            return bytes;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd item{pFd, POLLIN, 0};
        if (left.count() <= 0 || poll(&item, 1, int(left.count())) <= 0) {
            ADD_FAILURE() << "no complete reply within the deadline; received: " << bytes.toStdString();
            return bytes;
        }
        char byte = 0;
        if (recv(pFd, &byte, 1, 0) != 1) {
            ADD_FAILURE() << "connection closed; received: " << bytes.toStdString();
            return bytes;
        }
        bytes.append(byte);
    }
}

class TQueryOverTcp : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        TLisTestDatabase::KeepEngineLoaded();
        database = new querytest::TQueryDatabase();
    }
    static void TearDownTestSuite()
    {
        delete database;
        database = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(database->Ok()) << database->error.toStdString();
        handler.AttachTo(server);
        QString error;
        ASSERT_TRUE(server.Start(u"127.0.0.1"_s, 0, error)) << error.toStdString();
        analyzer = linktest::ConnectTo(server.Port());
        ASSERT_GE(analyzer, 0);
    }

    void TearDown() override
    {
        if (analyzer >= 0) {
            close(analyzer);
        }
        server.Stop();
    }

    // The analyzer's query in flow control, then the host's answer: the text
    // of every frame, each acknowledged. A frame that is not well formed (text,
    // CR, ETX, checksum, CR LF) fails the test.
    QStringList AskWithFlowControl(const QList<QByteArray>& pRecords)
    {
        Transmit(pRecords);
        linktest::SendAll(analyzer, "\x04");
        return ReceiveAnswer();
    }

    // ENQ and one frame per record, each acknowledged; no EOT. As an E1381
    // sender, a refused frame (NAK) is sent again, six times at most; then
    // the transmission is given up. Returns the frames refused.
    int Transmit(const QList<QByteArray>& pRecords)
    {
        linktest::SendAll(analyzer, "\x05");
        EXPECT_EQ(ReadReply(analyzer, true), "\x06");
        int refused = 0;
        for (const QByteArray& record : pRecords) {
            QByteArray reply;
            for (int attempt = 0; attempt < 6 && reply != "\x06"; ++attempt) {
                linktest::SendAll(analyzer, Frame(record));
                reply = ReadReply(analyzer, true);
                refused += reply == "\x15" ? 1 : 0;
            }
            if (reply != "\x06") {
                EXPECT_EQ(reply, "\x15") << record.toStdString();
                break;
            }
        }
        return refused;
    }

    // The host's ENQ, then the text of every frame up to its EOT.
    QStringList ReceiveAnswer()
    {
        if (ReadReply(analyzer, true) != "\x05") {
            ADD_FAILURE() << "no ENQ from the host";
            return {};
        }
        linktest::SendAll(analyzer, "\x06");
        QStringList texts;
        for (int frames = 0; frames < 64; ++frames) {
            const QByteArray reply = ReadReply(analyzer, true);
            if (reply == "\x04") {
                return texts;
            }
            const qsizetype end = reply.indexOf("\r\x03");
            if (!reply.startsWith('\x02') || end < 0 || reply != Frame(reply.mid(1, end - 1))) {
                ADD_FAILURE() << "not a well-formed frame: " << reply.toStdString();
                return texts;
            }
            texts.append(QString::fromUtf8(reply.mid(1, end - 1)));
            linktest::SendAll(analyzer, "\x06");
        }
        ADD_FAILURE() << "no EOT after 64 frames";
        return texts;
    }

    static querytest::TQueryDatabase* database;
    querytest::TFixedDialectClock clock;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConfigJson config;
    TConnectionHandler handler{log.Function(), config, database->db.get(), dbLock};
    TTcpListener server;
    int analyzer = -1;
};

querytest::TQueryDatabase* TQueryOverTcp::database = nullptr;

struct TDialectCase
{
    const char* name;
    QString dialect;  // the configured key
    QList<QByteArray> records;
    QString fixture;
};

const QByteArray kSamples = "1000001\\9999999";

// One query message per header kind that detection tells apart.
const QList<QByteArray> kPlainQuery = {"H|\\^&|||Host^1|||||||P|1", "Q|1|" + kSamples + "||||ALL", "L|1|N"};
const QList<QByteArray> kFramedQuery = {"1H|\\^&|||Host^2|||||||P|1", "2Q|1|" + kSamples + "||||ALL", "3L|1|N"};
const QList<QByteArray> kFramedHeader = {
    "1H|\\^&|||Host^4|||||||P|1", "2C|1|L|comentario", "3Q|1|" + kSamples + "||||ALL", "4L|1|N"};
const QList<QByteArray> kMerilQuery = {"1H|\\^&|||Meril|||||||P|1", "2Q|1|" + kSamples + "||||ALL", "3L|1|N"};
const QList<QByteArray> kMiuraQuery = {"1H|\\^&|||Miura200|||||||P|1", "2Q|1|" + kSamples + "||||ALL", "3L|1|N"};

// Each configured key, and "auto" with the header that detection places on it.
const TDialectCase kDialectCases[] = {
    {"astm", u"astm"_s, kPlainQuery, u"astm.txt"_s},
    {"autoPlainHeader", u"auto"_s, kPlainQuery, u"astm.txt"_s},
    {"astm2", u"astm2"_s, kFramedQuery, u"astm2.txt"_s},
    {"autoFramedQuery", u"auto"_s, kFramedQuery, u"astm2.txt"_s},
    {"astm4", u"astm4"_s, kFramedHeader, u"astm4.txt"_s},
    {"autoFramedHeader", u"auto"_s, kFramedHeader, u"astm4.txt"_s},
    {"meril", u"meril"_s, kMerilQuery, u"meril.txt"_s},
    {"autoMerilHeader", u"auto"_s, kMerilQuery, u"meril.txt"_s},
    {"miura", u"miura"_s, kMiuraQuery, u"miura.txt"_s},
    {"autoMiuraHeader", u"auto"_s, kMiuraQuery, u"miura.txt"_s},
};

void PrintTo(const TDialectCase& pCase, std::ostream* pOut)
{
    *pOut << pCase.name;
}

class TQueryDialectOverTcp : public TQueryOverTcp, public ::testing::WithParamInterface<TDialectCase>
{};

TEST_P(TQueryDialectOverTcp, AnswersInTheDialect)
{
    const TDialectCase& c = GetParam();
    config.Publish(AnalyzerSettings(c.dialect));
    const QStringList answer = AskWithFlowControl(c.records);
    EXPECT_EQ(answer, AnswerFixture(c.fixture)) << log.Lines().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, TQueryDialectOverTcp, ::testing::ValuesIn(kDialectCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// Without flow control the analyzer sends plain record lines and gets the
// answer as plain lines at once.
TEST_F(TQueryOverTcp, DirectTransmissionAnswersWithPlainLines)
{
    config.Publish(AnalyzerSettings(u"auto"_s));
    linktest::SendAll(analyzer, "H|\\^&|||Host^1|||||||P|1\rQ|1|" + kSamples + "||||ALL\rL|1|N\r");
    QStringList answer;
    while (!answer.contains(u"L|1|N"_s) && answer.size() < 16 && !::testing::Test::HasFailure()) {
        answer.append(QString::fromUtf8(ReadReply(analyzer, false).chopped(1)));
    }
    EXPECT_EQ(answer, AnswerFixture(u"astm.txt"_s));
}

// Every line of one conversation, from the analyzer's ENQ to the host's EOT.
TEST_F(TQueryOverTcp, LogOfOneConversation)
{
    config.Publish(AnalyzerSettings(u"astm2"_s));
    const QStringList answer = AskWithFlowControl({"1H|\\^&|||Host^2|||||||P|1", "2Q|1|^1000001||||ALL", "3L|1|N"});
    ASSERT_EQ(answer.size(), 4);
    ASSERT_TRUE(log.WaitFor([](const QStringList& pLines) { return pLines.contains(u"*** final de transmissão."_s); }));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(analyzer, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const auto in = [](const QByteArray& pBytes) { return u"<-- "_s + QString::fromUtf8(pBytes); };
    const auto out = [](const QByteArray& pBytes) { return u"--> "_s + QString::fromUtf8(pBytes); };
    const QString hyphens(35, u'-');
    const QStringList expected = {
        hyphens,
        u"Nova conexão: 127.0.0.1:%1"_s.arg(ntohs(local.sin_port)),
        hyphens,
        u"** Iniciando transmissão **"_s,
        hyphens,
        in("\x05"),
        in(Frame("1H|\\^&|||Host^2|||||||P|1")),
        in(Frame("2Q|1|^1000001||||ALL")),
        in(Frame("3L|1|N")),
        in("\x04"),
        u"------"_s,
        QString(),
        u"Código do pedido para busca: (1000001)"_s,
        u"-----"_s,
        u"ASTM : Pedido encontrado: 1000001"_s,
        u"ASTM : Gerando resposta..."_s,
        u"Iniciando envio de resposta ao equipamento..."_s,
        out("\x05"),
        in("\x06"),
        out(Frame("1H|\\^&|||Host^2|||||||P|1|20261215102030")),
        in("\x06"),
        out(Frame(
            "2P|1|||1000001|JOAO DA SILVA SAUROS||19800517|M|||||DR. JOSE ANTONIO CAR||||||||||||Ambulat\xC3\xB3rio")),
        in("\x06"),
        out(Frame("3O|1|1000001||CREA^^^^GLU|R|20260310000000|||||N||||S|||M|||||||O|||||")),
        in("\x06"),
        out(Frame("4L|1|N")),
        in("\x06"),
        out("\x04"),
        QString(),
        u"*** final de transmissão."_s,
    };
    EXPECT_EQ(log.Lines(), expected);
}

// A query and a result message in one transmission, the results folder not
// writable: the failed file is logged and the query is answered all the same.
TEST_F(TQueryOverTcp, AFailedResultFileDoesNotKeepBackTheAnswer)
{
    QTemporaryDir results;
    ASSERT_TRUE(results.isValid());
    {
        QFile file(results.filePath(u"afile"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    TConfigValues values = AnalyzerSettings(u"astm2"_s);
    values.analyzer.directoryToResults = results.filePath(u"afile/results"_s);
    config.Publish(values);

    // The result message's last frame is refused each time; the analyzer
    // gives up on it and ends its transmission, and still gets its answer.
    EXPECT_EQ(Transmit({"1H|\\^&|||Host^2|||||||P|1",
                        "2Q|1|^1000001||||ALL",
                        "3L|1|N",
                        "4H|\\^&|||Host^2|||||||P|1",
                        "5P|1||SMP01",
                        "6O|1|SMP01||^^^GLU",
                        "7R|1|^^^GLU|98|mg/dL",
                        "0L|1|N"}),
              6);
    linktest::SendAll(analyzer, "\x04");
    const QStringList answer = ReceiveAnswer();
    EXPECT_EQ(answer.value(0), u"1H|\\^&|||Host^2|||||||P|1|20261215102030"_s);
    EXPECT_EQ(answer.value(1).left(40), u"2P|1|||1000001|JOAO DA SILVA SAUROS||198"_s);
    EXPECT_EQ(answer.size(), 4);
    EXPECT_EQ(log.Lines().filter(u"TClient.ProcessResults() -> Erro: falha ao gravar o arquivo"_s).size(), 6)
        << log.Lines().join(u'\n').toStdString();
    EXPECT_EQ(log.Lines().filter(u"*** [AVISO] Mensagem incompleta descartada (4 linhas)"_s).size(), 1);
}

// Analyzers querying at once, each on its own connection thread, share the
// one database object under the lock; each gets its own answer.
TEST_F(TQueryOverTcp, ManyAnalyzersAtOnceGetTheirOwnAnswers)
{
    config.Publish(AnalyzerSettings(u"astm2"_s));
    struct TQuery
    {
        QByteArray sample;
        QString patient;
    };
    const TQuery queries[] = {
        {"1000001",
         u"2P|1|||1000001|JOAO DA SILVA SAUROS||19800517|M|||||DR. JOSE ANTONIO CAR||||||||||||Ambulatório"_s},
        {"1000007",
         u"2P|1|||1000007|LUIZA MULLER D'AVILA||20190228|F|||||DR. JOSE ANTONIO CAR||||||||||||Convênio Saúde   Vid"_s},
        {"9999999", u"2P|1"_s},
        {"123456789012345678", u"2P|1|||123456789012345678|PEDRO ALVARES||18991230||||||||||||||||||Ambulatório"_s},
    };
    constexpr int kAnalyzers = 8;
    constexpr int kRounds = 4;
    std::vector<std::thread> analyzers;
    std::vector<QStringList> wrong(kAnalyzers);
    for (int a = 0; a < kAnalyzers; ++a) {
        analyzers.emplace_back([&, a, port = server.Port()] {
            const int fd = linktest::ConnectTo(port);
            for (int round = 0; round < kRounds; ++round) {
                const TQuery& query = queries[(a + round) % std::size(queries)];
                const QList<QByteArray> records = {
                    "1H|\\^&|||Host^2|||||||P|1", "2Q|1|" + query.sample + "||||ALL", "3L|1|N"};
                QStringList answer;
                linktest::SendAll(fd, "\x05");
                ReadReply(fd, true);
                for (const QByteArray& record : records) {
                    linktest::SendAll(fd, Frame(record));
                    ReadReply(fd, true);
                }
                linktest::SendAll(fd, "\x04");
                if (ReadReply(fd, true) == "\x05") {
                    linktest::SendAll(fd, "\x06");
                    for (QByteArray reply = ReadReply(fd, true); reply.startsWith('\x02');
                         reply = ReadReply(fd, true)) {
                        answer.append(QString::fromUtf8(reply.mid(1, reply.indexOf("\r\x03") - 1)));
                        linktest::SendAll(fd, "\x06");
                    }
                }
                if (answer.value(1) != query.patient) {
                    wrong[size_t(a)].append(answer.value(1));
                }
            }
            close(fd);
        });
    }
    for (auto& thread : analyzers) {
        thread.join();
    }
    for (int a = 0; a < kAnalyzers; ++a) {
        EXPECT_EQ(wrong[size_t(a)], QStringList{}) << "analyzer " << a;
    }
}

// Settings of analyzer 1 answering in astm2, with results saved in pFolder.
TConfigValues Astm2WithResultsIn(const QTemporaryDir& pFolder)
{
    TConfigValues values = AnalyzerSettings(u"astm2"_s);
    values.analyzer.directoryToResults = pFolder.path();
    return values;
}

const QList<QByteArray> kQueryOf1000001 = {"1H|\\^&|||Host^2|||||||P|1", "2Q|1|^1000001||||ALL", "3L|1|N"};
const QList<QByteArray> kResultsOfSmp01 = {
    "1H|\\^&|||Host^2|||||||P|1", "2P|1||SMP01", "3O|1|SMP01||^^^GLU", "4R|1|^^^GLU|98|mg/dL", "5L|1|N"};
const QByteArray kSmp01File = "1H|\\^&|||Host^2|||||||P|1\r\n2P|1||SMP01\r\n3O|1|SMP01||^^^GLU\r\n4R|1|^^^GLU|98|"
                              "mg/dL\r\n5L|1|N\r\n";
const QString kFirstAnswerFrame = u"1H|\\^&|||Host^2|||||||P|1|20261215102030"_s;

QByteArray ReadFile(const QString& pPath)
{
    QFile file(pPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The E1381 timers shortened, so that a silent analyzer is given up on soon.
class TQueryTimersOverTcp : public TQueryOverTcp
{
protected:
    TQueryTimersOverTcp()
    {
        handler.timers.senderMs = 400;
        handler.timers.receiverMs = 400;
    }

    bool WaitForLine(const QString& pLine)
    {
        return log.WaitFor([&](const QStringList& pLines) { return pLines.contains(pLine); });
    }

    QTemporaryDir results;
};

// The analyzer takes our ENQ and the first frame of the answer, then answers
// nothing: the sender timer ends our transmission, and the analyzer's own
// transmission that follows is served on the same connection.
TEST_F(TQueryTimersOverTcp, SenderTimerThenTheAnalyzersOwnTransmission)
{
    ASSERT_TRUE(results.isValid());
    config.Publish(Astm2WithResultsIn(results));
    Transmit(kQueryOf1000001);
    linktest::SendAll(analyzer, "\x04");
    ASSERT_EQ(ReadReply(analyzer, true), "\x05");
    linktest::SendAll(analyzer, "\x06");
    EXPECT_EQ(ReadReply(analyzer, true), Frame(kFirstAnswerFrame.toUtf8()));
    EXPECT_EQ(ReadReply(analyzer, true), "\x04");
    EXPECT_TRUE(WaitForLine(u"*** ERRO: Nenhuma resposta do equipamento em 400 ms. Abortando transmissão."_s));

    Transmit(kResultsOfSmp01);
    linktest::SendAll(analyzer, "\x04");
    EXPECT_TRUE(WaitForLine(u"*** Resultado SALVO: %1/SMP01.astm (5 linhas)"_s.arg(results.path())));
    EXPECT_EQ(ReadFile(results.path() + u"/SMP01.astm"_s), kSmp01File);
}

// The analyzer sends its query and goes silent without EOT: the receiver
// timer takes the complete lines as if EOT had come, and the query is answered.
TEST_F(TQueryTimersOverTcp, ReceiverTimerAnswersTheLinesReceived)
{
    ASSERT_TRUE(results.isValid());
    config.Publish(Astm2WithResultsIn(results));
    Transmit(kQueryOf1000001);
    const QStringList answer = ReceiveAnswer();
    ASSERT_EQ(answer.size(), 4);
    EXPECT_EQ(answer.first(), kFirstAnswerFrame);
    EXPECT_TRUE(log.Lines().contains(u"*** [AVISO] Nenhum quadro nem EOT do equipamento em 400 ms: recepção encerrada "
                                     u"como se o EOT tivesse chegado."_s))
        << log.Lines().join(u'\n').toStdString();
}

// A query followed by results in one transmission: the query is answered and
// the results are saved. The query has eight frames, so the numbers of the
// results wrap round to the 2P that the naming rule reads.
TEST_F(TQueryOverTcp, QueryAndResultsInOneTransmission)
{
    QTemporaryDir results;
    ASSERT_TRUE(results.isValid());
    config.Publish(Astm2WithResultsIn(results));
    const QStringList answer = AskWithFlowControl({"1H|\\^&|||Host^2|||||||P|1",
                                                   "2C|1",
                                                   "3C|2",
                                                   "4C|3",
                                                   "5C|4",
                                                   "6Q|1|^1000001||||ALL",
                                                   "7C|5",
                                                   "0L|1|N",
                                                   "1H|\\^&|||Host^2|||||||P|1",
                                                   "2P|1||SMP01",
                                                   "3O|1|SMP01||^^^GLU",
                                                   "4R|1|^^^GLU|98|mg/dL",
                                                   "5L|1|N"});
    ASSERT_EQ(answer.size(), 4);
    EXPECT_EQ(answer.first(), kFirstAnswerFrame);
    EXPECT_EQ(ReadFile(results.path() + u"/SMP01.astm"_s), kSmp01File);
}

// The EOT comes in the read of the last frame: the query is answered at once.
// The receiver timer is set beyond the test's deadline, so the answer cannot
// come from it.
TEST_F(TQueryOverTcp, AnEotInTheReadOfTheLastFrameIsAnsweredAtOnce)
{
    handler.timers.receiverMs = 3600 * 1000;
    config.Publish(AnalyzerSettings(u"astm2"_s));
    EXPECT_EQ(Transmit({"1H|\\^&|||Host^2|||||||P|1", "2Q|1|^1000001||||ALL"}), 0);
    linktest::SendAll(analyzer, Frame("3L|1|N") + "\x04");
    EXPECT_EQ(ReadReply(analyzer, true), "\x06");
    const QStringList answer = ReceiveAnswer();
    EXPECT_EQ(answer.value(1).left(40), u"2P|1|||1000001|JOAO DA SILVA SAUROS||198"_s);
    EXPECT_EQ(answer.size(), 4);
}

// Two queries in one transmission: the second answer follows in a transmission
// of its own.
TEST_F(TQueryOverTcp, TwoQueriesInOneTransmission)
{
    config.Publish(AnalyzerSettings(u"astm2"_s));
    const QStringList first = AskWithFlowControl({"1H|\\^&|||Host^2|||||||P|1",
                                                  "2Q|1|^1000001||||ALL",
                                                  "3L|1|N",
                                                  "4H|\\^&|||Host^2|||||||P|1",
                                                  "5Q|1|^9999999||||ALL",
                                                  "6L|1|N"});
    EXPECT_EQ(first,
              (QStringList{kFirstAnswerFrame,
                           u"2P|1|||1000001|JOAO DA SILVA SAUROS||19800517|M|||||DR. JOSE ANTONIO CAR||||||||||||"
                           u"Ambulatório"_s,
                           u"3O|1|1000001||CREA^^^^GLU|R|20260310000000|||||N||||S|||M|||||||O|||||"_s,
                           u"4L|1|N"_s}));
    const QStringList second = ReceiveAnswer();
    EXPECT_EQ(second,
              (QStringList{
                  kFirstAnswerFrame, u"2P|1"_s, u"3O|1|9999999||||20261215102030|||||||||||||||||||Y"_s, u"4L|1|N"_s}));
}

}  // namespace
