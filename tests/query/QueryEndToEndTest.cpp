#include <chrono>
#include <vector>

#include <QFile>

#include <gtest/gtest.h>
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

QStringList Fixture(const QString& pName)
{
    QFile file(QStringLiteral(QUILLON_TEST_DATA_DIR "/query/") + pName);
    if (!file.open(QIODevice::ReadOnly)) {
        return {u"<missing fixture "_s + pName + u'>'};
    }
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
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
        linktest::SendAll(analyzer, "\x05");
        EXPECT_EQ(ReadReply(analyzer, true), "\x06");
        for (const QByteArray& record : pRecords) {
            linktest::SendAll(analyzer, Frame(record));
            EXPECT_EQ(ReadReply(analyzer, true), "\x06") << record.toStdString();
        }
        linktest::SendAll(analyzer, "\x04");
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

const TDialectCase kDialectCases[] = {
    {"astm", u"astm"_s, {"H|\\^&|||Host^1|||||||P|1", "Q|1|" + kSamples + "||||ALL", "L|1|N"}, u"astm.txt"_s},
    {"autoPlainHeader",
     u"auto"_s,
     {"H|\\^&|||Host^1|||||||P|1", "Q|1|" + kSamples + "||||ALL", "L|1|N"},
     u"astm.txt"_s},
    {"astm2", u"astm2"_s, {"1H|\\^&|||Host^2|||||||P|1", "2Q|1|" + kSamples + "||||ALL", "3L|1|N"}, u"astm2.txt"_s},
    {"autoFramedQuery",
     u"auto"_s,
     {"1H|\\^&|||Host^2|||||||P|1", "2Q|1|" + kSamples + "||||ALL", "3L|1|N"},
     u"astm2.txt"_s},
    {"astm4",
     u"astm4"_s,
     {"1H|\\^&|||Host^4|||||||P|1", "2C|1|L|comentario", "3Q|1|" + kSamples + "||||ALL", "4L|1|N"},
     u"astm4.txt"_s},
    {"autoFramedHeader",
     u"auto"_s,
     {"1H|\\^&|||Host^4|||||||P|1", "2C|1|L|comentario", "3Q|1|" + kSamples + "||||ALL", "4L|1|N"},
     u"astm4.txt"_s},
    {"meril", u"meril"_s, {"1H|\\^&|||Meril|||||||P|1", "2Q|1|" + kSamples + "||||ALL", "3L|1|N"}, u"meril.txt"_s},
    {"autoMerilHeader",
     u"auto"_s,
     {"1H|\\^&|||Meril|||||||P|1", "2Q|1|" + kSamples + "||||ALL", "3L|1|N"},
     u"meril.txt"_s},
    {"miura", u"miura"_s, {"1H|\\^&|||Miura200|||||||P|1", "2Q|1|" + kSamples + "||||ALL", "3L|1|N"}, u"miura.txt"_s},
    {"autoMiuraHeader",
     u"auto"_s,
     {"1H|\\^&|||Miura200|||||||P|1", "2Q|1|" + kSamples + "||||ALL", "3L|1|N"},
     u"miura.txt"_s},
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
    EXPECT_EQ(answer, Fixture(c.fixture)) << log.Lines().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, TQueryDialectOverTcp, ::testing::ValuesIn(kDialectCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

}  // namespace
