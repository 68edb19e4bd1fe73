#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TTcpContext.h"
#include "util/TWallClock.h"

namespace {

// One row of the table: the three buffers before the call, then the log and the main buffer
// expected after it.
struct TInboundCase
{
    const char* name;
    QStringList mainBefore;
    QStringList input;
    // Filled in just two rows, where its last line is the control character ACK (0x06) or NAK
    // (0x15).
    QStringList pending;
    // May contain %DIR, which the test replaces with the path of the results folder.
    QStringList expectedLog;
    QStringList mainAfter;
};

// Log lines are compared as a whole, so these texts must match the client's to the letter. The
// first reports a message of undefined type, the second an incomplete results message whose rest
// is awaited.
const QString kUndefined = QStringLiteral("*** ERRO: Tipo de mensagem indefinido");
const QString kIncomplete = QStringLiteral("*** Mensagem de resultados incompleta. Aguardando resto da transmissão...");
// A complete result message is saved in the results folder (%DIR) and leaves the main buffer.
const QStringList kSaved3 = {QStringLiteral("*** Resultado SALVO: %DIR/ID01.astm (3 linhas)"), QStringLiteral("---")};
// The number counts the message's own lines, header and terminator included: H, P, R and L make 4,
// whatever follows them in the input.
const QStringList kSaved4 = {QStringLiteral("*** Resultado SALVO: %DIR/ID01.astm (4 linhas)"), QStringLiteral("---")};
const QStringList kSaved5 = {QStringLiteral("*** Resultado SALVO: %DIR/ID01.astm (5 linhas)"), QStringLiteral("---")};

QStringList Lines(std::initializer_list<const char*> pLines)
{
    QStringList lines;
    for (const char* line : pLines) {
        lines.append(QString::fromUtf8(line));
    }
    return lines;
}

// gtest finds this overload through the argument's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const TInboundCase& pCase, std::ostream* pOut)
{
    *pOut << pCase.name;
}

// A result message without a sample identifier is named by the result files'
// clock: fixed here, the name is known.
class TClientInboundTest : public ::testing::TestWithParam<TInboundCase>
{
protected:
    void SetUp() override
    {
        TWallClock::SetTestClock([] { return QDateTime(QDate(2024, 3, 15), QTime(14, 7, 0)); });
    }
    void TearDown() override { TWallClock::SetTestClock(nullptr); }
};

TEST_P(TClientInboundTest, AssemblesAndClassifies)
{
    const TInboundCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The context gets one end of the pair; the other stays open until the checks are done, so the
    // context has a live peer throughout.
    TTcpContext context(fds[0], QStringLiteral("10.0.0.9"), 1);
    linktest::TResultsConfig setup;
    ASSERT_TRUE(setup.folder.isValid());
    const QTemporaryDir& results = setup.folder;
    TConfigJson& config = setup.config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TClient client(config, nullptr, dbLock, log.Function());
    client.context = &context;
    client.mainBuffer = c.mainBefore;
    client.inputBuffer = c.input;
    client.pendingMessage = c.pending;

    client.ProcessInputBuffer();

    QStringList expectedLog = c.expectedLog;
    // The folder is created anew for each case, so its path is known only at run time.
    expectedLog.replaceInStrings(QStringLiteral("%DIR"), results.path());
    // Compares the whole list, so an additional line or a changed order fails the case too.
    EXPECT_EQ(log.Lines(), expectedLog);
    EXPECT_EQ(client.mainBuffer, c.mainAfter);
    EXPECT_TRUE(client.inputBuffer.isEmpty());
    EXPECT_TRUE(client.pendingMessage.isEmpty());
    close(fds[1]);
}

const TInboundCase kInboundCases[] = {
    {"EmptyMessage", {}, {}, {}, {QStringLiteral("Erro em ProcessInputBuffer: buffer principal vazio")}, {}},
    {"BlankLinesNeverReachTheMainBuffer", {}, Lines({"  ", "", "\n", "H|x", " \t "}), {}, {kUndefined}, Lines({"H|x"})},
    {"QueryWithFrameDigits",
     {},
     Lines({"1H|\\^&", "\n2Q|1|^123", "\n3L|1|N"}),
     {},
     {QStringLiteral("[ProcessQuery] Erro: Nenhum aparelho selecionado")},
     {}},
    {"QueryWithoutHeaderIsUndefined", {}, Lines({"Q|1|^123", "L|1|N"}), {}, {kUndefined}, Lines({"Q|1|^123", "L|1|N"})},
    {"NewHeaderDiscardsTheWaitingLines",
     Lines({"Q|1|^123", "L|1|N"}),
     Lines({"H|x", "P|1|ID01", "L|1|N"}),
     {},
     QStringList{QStringLiteral("*** [AVISO] Mensagem incompleta descartada (2 linhas):\r\nQ|1|^123\r\nL|1|N\r\n")}
         + kSaved3,
     {}},
    {"CompleteResults", {}, Lines({"H|x", "P|1|ID01", "O|1|s", "R|1|^^^A|1", "L|1|N"}), {}, kSaved5, {}},
    {"ResultsCutBeforeTheirTerminator",
     {},
     Lines({"H|x", "P|1", "O|1|s"}),
     {},
     {kIncomplete},
     Lines({"H|x", "P|1", "O|1|s"})},
    {"RestOfResultsWithoutHeaderCompletesThem",
     Lines({"H|x", "P|1|ID01", "O|1|s"}),
     Lines({"R|1|^^^A|1", "5L|1|N"}),
     {},
     kSaved5,
     {}},
    // The terminator ends the message; the lines after it wait, unclassified,
    // for the rest of theirs.
    {"LinesAfterTheTerminatorWait",
     {},
     Lines({"H|x", "P|1|ID01", "R|1", "L|1|N", "C|1", "C|2", "C|3", "C|4"}),
     {},
     kSaved4,
     Lines({"C|1", "C|2", "C|3", "C|4"})},
    // A result message is complete when a terminator stands among its last
    // five lines (the fifth from the end, not the sixth), with or without a
    // frame number from 0 to 7 before it.
    {"TerminatorFifthFromTheEndCompletesTheResults",
     Lines({"H|x", "P|1|ID01", "R|1", "L|1|N", "C|1"}),
     Lines({"C|2", "C|3", "C|4"}),
     {},
     {QStringLiteral("*** Resultado SALVO: %DIR/ID01.astm (8 linhas)"), QStringLiteral("---")},
     {}},
    {"TerminatorSixthFromTheEndLeavesThemIncomplete",
     Lines({"H|x", "P|1|ID01", "R|1", "L|1|N", "C|1"}),
     Lines({"C|2", "C|3", "C|4", "C|5"}),
     {},
     {kIncomplete},
     Lines({"H|x", "P|1|ID01", "R|1", "L|1|N", "C|1", "C|2", "C|3", "C|4", "C|5"})},
    {"TerminatorWithFrameNumber7CompletesTheResults", Lines({"H|x", "P|1|ID01", "R|1", "7L|1|N"}), {}, {}, kSaved4, {}},
    {"EightIsNoFrameNumberBeforeATerminator",
     {},
     Lines({"H|x", "P|1|ID01", "8L|1|N"}),
     {},
     {kIncomplete},
     Lines({"H|x", "P|1|ID01", "8L|1|N"})},
    {"FramedTerminatorBeforeTheLastLine",
     {},
     Lines({"1H|x", "\n2P|1|ID01", "\n3L|1|N", "\n4C|1"}),
     {},
     kSaved3,
     Lines({"\n4C|1"})},
    {"TerminatorFollowedByFiveLines",
     {},
     Lines({"H|x", "P|1|ID01", "R|1", "L|1|N", "C|1", "C|2", "C|3", "C|4", "C|5"}),
     {},
     kSaved4,
     Lines({"C|1", "C|2", "C|3", "C|4", "C|5"})},
    {"TwoResultMessagesEachInAFileOfItsOwn",
     {},
     Lines({"H|x", "P|1|ID01", "R|1", "L|1|N", "H|x", "P|1|ID02", "R|1", "L|1|N"}),
     {},
     {QStringLiteral("*** Resultado SALVO: %DIR/ID01.astm (4 linhas)"),
      QStringLiteral("---"),
      QStringLiteral("*** Resultado SALVO: %DIR/ID02.astm (4 linhas)"),
      QStringLiteral("---")},
     {}},
    {"QueryThenResults",
     {},
     Lines({"H|x", "Q|1|^123", "L|1|N", "H|y", "P|1|ID01", "L|1|N"}),
     {},
     QStringList{QStringLiteral("[ProcessQuery] Erro: Nenhum aparelho selecionado")} + kSaved3,
     {}},
    // A message of no known kind is reported and left for the next header's
    // discard rule, which the next message of the same transmission applies.
    {"UndefinedMessageThenResults",
     {},
     Lines({"H|x", "C|1", "L|1|N", "H|y", "P|1|ID01", "L|1|N"}),
     {},
     QStringList{kUndefined,
                 QStringLiteral("*** [AVISO] Mensagem incompleta descartada (3 linhas):\r\nH|x\r\nC|1\r\nL|1|N\r\n")}
         + kSaved3,
     {}},
    {"DirectChunkGoingOnPastItsTerminator",
     {},
     Lines({"H|x", "P|1|ID01", "L|1|N", "H|y", "P|1|ID02"}),
     {},
     kSaved3,
     Lines({"H|y", "P|1|ID02"})},
    {"PatientFirstIsResults", {}, Lines({"P|1", "O|1"}), {}, {kIncomplete}, Lines({"P|1", "O|1"})},
    // After the first line, the first order, patient or result record makes a
    // message results, and a query record first makes it a query: an analyzer
    // may send its results without a patient record.
    {"HeaderOrderTerminatorIsResults", {}, Lines({"H|x", "O|1|ID01", "L|1|N"}), {}, kSaved3, {}},
    {"FramedHeaderOrderTerminatorIsResults", {}, Lines({"1H|x", "\n2O|1|ID01", "\n3L|1|N"}), {}, kSaved3, {}},
    {"HeaderResultTerminatorIsResults",
     {},
     Lines({"H|x", "R|1|^^^A|1", "L|1|N"}),
     {},
     {QStringLiteral("*** Resultado SALVO: %DIR/20240315-140703.astm (3 linhas)"), QStringLiteral("---")},
     {}},
    {"HeaderQueryTerminatorIsAQuery",
     {},
     Lines({"H|x", "Q|1|^123", "L|1|N"}),
     {},
     {QStringLiteral("[ProcessQuery] Erro: Nenhum aparelho selecionado")},
     {}},
    {"OrderBeforeAQueryIsResults", {}, Lines({"H|x", "O|1|ID01", "Q|1|^123", "L|1|N"}), {}, kSaved4, {}},
    {"QueryBeforeAnOrderIsAQuery",
     {},
     Lines({"H|x", "Q|1|^123", "O|1|ID01", "L|1|N"}),
     {},
     {QStringLiteral("[ProcessQuery] Erro: Nenhum aparelho selecionado")},
     {}},
    // Only a patient record counts in the first place: an order there is not
    // looked at, and the terminator after it decides nothing.
    {"OrderFirstIsUndefined", {}, Lines({"O|1|ID01", "L|1|N"}), {}, {kUndefined}, Lines({"O|1|ID01", "L|1|N"})},
    {"HeaderAndTerminatorOnlyIsUndefined", {}, Lines({"H|x", "L|1|N"}), {}, {kUndefined}, Lines({"H|x", "L|1|N"})},
    {"PendingAckClearsTheMainBuffer", {}, Lines({"L|1"}), Lines({"H|x", "\x06"}), {}, {}},
    {"PendingNakAsksForAResend",
     {},
     {},
     Lines({"H|x", " \x15 "}),
     {QStringLiteral("*** NAK recebido do analisador - Tentando retransmissão..."),
      QStringLiteral("*** NAK recebido mas nenhuma mensagem anterior para retransmitir.")},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, TClientInboundTest, ::testing::ValuesIn(kInboundCases), [](const auto& pInfo) {
    // Becomes part of the test's name, so each case needs a unique name made only of letters,
    // digits and underscores.
    return std::string(pInfo.param.name);
});

TEST(TClientEndOfMessageTest, AnyTerminatorLineEndsTheMessage)
{
    TConfigJson config;
    std::mutex dbLock;
    // Neither a context nor a log is needed here, as the test only asks about the input buffer.
    TClient client(config, nullptr, dbLock, [](const QString&) {});
    client.inputBuffer = Lines({"H|x", "Q|1"});
    EXPECT_FALSE(client.HasEndOfMessage());
    // Inserted between the two lines, with a line feed and a frame digit in front: the terminator
    // must be found although it is neither the last line nor starts with its letter.
    client.inputBuffer.insert(1, QStringLiteral("\n3L|1|N"));
    EXPECT_TRUE(client.HasEndOfMessage());
}

}  // namespace
