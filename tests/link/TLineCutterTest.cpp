/*
 * Checks how the units received from one client turn into records in its inputBuffer, an
 * unfinished tail in partialLine and lines in the log. The table tests hand their rows to Cut,
 * which sends optional bytes through the framer, then the row's chunks through the cutter, then
 * perhaps a flush, and compares the client's state and the log at the end. Steps within a row
 * build on each other, while rows share nothing. Two tests build their own client to look at the
 * decoder's odd byte and at the end of a connection, and the last ones call the cutter's static
 * helpers directly.
 */
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TInboundFramer.h"
#include "link/TLineCutter.h"
#include "link/TLinkTypes.h"
#include "util/TTextCodec.h"

// The line cutter of one client, fed units as the connection handler feeds
// them, without a socket.

namespace {

// Logged for a chunk that completes no line but leaves a tail to keep. When the same chunk also
// completes a line, as "H|x" CR "L|1" does, the tail is kept without this message.
const QString kIncompleteLine = QStringLiteral("*** Linha incompleta no pacote. Aguardando o restante...");
// The start of the dropped line follows this text, at most 80 units of it. The limit is written
// out in digits here while LineBounds takes its lengths from kMaxLineUnits, so a new limit does
// not reach this text by itself.
const QString kDroppedLine = QStringLiteral("*** [AVISO] Linha com mais de 1048576 caracteres descartada. Início: ");
// The number is the length of the dropped line without its CR, counting the units already kept as
// well as those that came in later chunks.
const QString kEndOfDroppedLine = QStringLiteral("*** [AVISO] Fim da linha descartada: %1 caracteres ignorados.");

// Turns each byte into one unit of the same value, so 0xC3 becomes U+00C3. The cutter gets a UTF-8
// line in this form and decodes it to text itself.
QString Units(const QByteArray& pLatin1)
{
    return QString::fromLatin1(pLatin1);
}

// The rejected line is quoted without its CR, whereas the message for a chunk with no valid line
// quotes the units with it.
QString Rejected(const char* pLine)
{
    return QStringLiteral("*** [AVISO] Linha sem prefixo ASTM ignorada: ") + QString::fromUtf8(pLine);
}

// The text in brackets is either the reason why the bytes do not decode or the description of a
// character that was discarded; both share this one sentence.
QString Warning(const char* pError)
{
    return QStringLiteral("[AVISO] Dados fora do encoding configurado (%1); lidos como ISO-8859-1.")
        .arg(QString::fromLatin1(pError));
}

// One chunk for the cutter. A tail kept by one step becomes the start of the first line of the
// next step.
struct TCutStep
{
    QString units;
    // Permits the extra message for a chunk without a valid line. The message about the rejected
    // line itself comes either way.
    bool reportEmpty = true;
    // Where the framer dropped a frame of the open record: the units go
    // through HandOnLines; -1 for none (ProcessReceivedLines).
    qsizetype recordDroppedAt = -1;
};

// A row holds the input first and the expected state after it. Rows name their fields in
// designated initialisers, which must follow the order of declaration, so moving a field here
// breaks the tables.
struct TCutRow
{
    const char* name;
    int encoding = TTextCodec::ecUtf8;
    QByteArray framed = {};  // fed to the client's framer first, its output handed on
    std::vector<TCutStep> steps = {};
    bool flush = false;  // FlushPartialLine after the steps
    QStringList inputBuffer = {};
    QString partialLine = {};
    // Expected answer of DiscardingLine at the end: true while a dropped line has met neither its
    // CR nor a flush.
    bool discarding = false;
    QStringList log = {};
};

// Plays one row against a client of its own, so that a kept tail or a line being dropped cannot
// reach the next row. The order is fixed: framed bytes, steps, flush, comparison.
void Cut(const TCutRow& pRow)
{
    SCOPED_TRACE(pRow.name);
    // The client is built from config, dbLock and log; declaring them before it makes them outlive
    // it.
    TConfigJson config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TClient client(config, nullptr, dbLock, log.Function());
    TLineCutter& cutter = client.receive.cutter;
    if (!pRow.framed.isEmpty()) {
        TInboundFramer::TOutput output;
        client.receive.framer.StartTransmission();
        client.receive.framer.Feed(
            Units(pRow.framed), output, [](QStringView pUnits) { return pUnits.toString(); }, client.DoLog);
        // As the connection handler does: an output with nothing in it is not handed on.
        if (!output.lineUnits.isEmpty()) {
            // HandOnLines takes the whole output and not just its units, because the output also
            // tells where a frame was dropped.
            cutter.HandOnLines(client, pRow.encoding, output, true);
        }
    }
    for (const TCutStep& step : pRow.steps) {
        // Zero is a real position, the very start of the units, so the test is against -1 and not
        // for a non-zero value.
        if (step.recordDroppedAt >= 0) {
            TInboundFramer::TOutput output;
            output.lineUnits = step.units;
            output.recordDroppedAt = step.recordDroppedAt;
            cutter.HandOnLines(client, pRow.encoding, output, step.reportEmpty);
        } else {
            cutter.ProcessReceivedLines(client, pRow.encoding, step.units, step.reportEmpty);
        }
    }
    // The flush must come after the steps because it settles what they left: a kept tail becomes a
    // record, and a line being dropped gets its closing message.
    if (pRow.flush) {
        cutter.FlushPartialLine(client, pRow.encoding);
    }
    // All four results are checked for every row, so a field left at its default is an expectation
    // too: a row without a log demands that nothing was logged.
    EXPECT_EQ(client.inputBuffer, pRow.inputBuffer);
    EXPECT_EQ(client.partialLine, pRow.partialLine);
    EXPECT_EQ(cutter.DiscardingLine(), pRow.discarding);
    EXPECT_EQ(log.Lines(), pRow.log);
}

TEST(TLineCutterTest, Lines)
{
    // In the three-chunk row the first two chunks complete nothing and log one message each; the
    // third brings the CR. In the row with bad UTF-8 the offset counts from the start of the line:
    // C is 0, the bar 1, 0xC3 2 and the X that should have been a continuation byte 3. In the row
    // of frames the third one is intermediate, so "3L|1" and "|N" join into one record and the
    // frame number 4 disappears, while the digits that start a record stay.
    const TCutRow rows[] = {
        {.name = "lines in one chunk",
         .steps = {{.units = QStringLiteral("H|x\rP|1\rL|1\r")}},
         .inputBuffer = {QStringLiteral("H|x"), QStringLiteral("P|1"), QStringLiteral("L|1")}},
        {.name = "a line across two chunks",
         .steps = {{.units = QStringLiteral("H|x\rP|1")}, {.units = QStringLiteral("|y\rL|1\r")}},
         .inputBuffer = {QStringLiteral("H|x"), QStringLiteral("P|1|y"), QStringLiteral("L|1")}},
        {.name = "a line across three chunks",
         .steps = {{.units = QStringLiteral("P|1")},
                   {.units = QStringLiteral("|2")},
                   {.units = QStringLiteral("|3\r")}},
         .inputBuffer = {QStringLiteral("P|1|2|3")},
         .log = {kIncompleteLine, kIncompleteLine}},
        {.name = "a line waits for its CR",
         .steps = {{.units = QStringLiteral("H|x\rL|1")}},
         .inputBuffer = {QStringLiteral("H|x")},
         .partialLine = QStringLiteral("L|1")},
        {.name = "a tail of blanks is not kept",
         .steps = {{.units = QStringLiteral("H|x\r\n")}},
         .inputBuffer = {QStringLiteral("H|x")}},
        {.name = "the link's control characters are cleaned out",
         .steps = {{.units = QStringLiteral("\x02H|x\x06\r\x05P|\x15"
                                            "1\x04\r")}},
         .inputBuffer = {QStringLiteral("H|x"), QStringLiteral("P|1")}},
        {.name = "a line without a record prefix",
         .steps = {{.units = QStringLiteral("H|x\rS|1\r")}},
         .inputBuffer = {QStringLiteral("H|x")},
         .log = {Rejected("S|1")}},
        {.name = "no valid line, reported",
         .steps = {{.units = QStringLiteral("S|1\r")}},
         .log = {Rejected("S|1"), QStringLiteral("*** [AVISO] Nenhuma linha válida em: S|1\r")}},
        {.name = "no valid line, not reported",
         .steps = {{.units = QStringLiteral("S|1\r"), .reportEmpty = false}},
         .log = {Rejected("S|1")}},
        {.name = "a UTF-8 character cut by a chunk is decoded whole",
         .steps = {{.units = Units("P|Jo\xC3")}, {.units = Units("\xA3o\r")}},
         .inputBuffer = {QStringLiteral("P|Jo\u00E3o")},
         .log = {kIncompleteLine}},
        {.name = "bytes that are no UTF-8 are read as ISO-8859-1",
         .steps = {{.units = Units("C|\xC3X\r")}},
         .inputBuffer = {QStringLiteral("C|\u00C3X")},
         .log = {Warning("invalid UTF-8 continuation byte 0x58 at offset 3")}},
        {.name = "frames in one read: the CR LF of each stays out of the next record",
         .framed =
             linktest::Frame("1H|x") + linktest::Frame("2P|1") + linktest::Frame("3L|1", true) + linktest::Frame("4|N"),
         .inputBuffer = {QStringLiteral("1H|x"), QStringLiteral("2P|1"), QStringLiteral("3L|1|N")}},
    };
    for (const TCutRow& row : rows) {
        Cut(row);
    }
}

// A line is kept up to kMaxLineUnits units, however it comes; one more and it
// is dropped with what follows of it up to its CR.
TEST(TLineCutterTest, LineBounds)
{
    const qsizetype max = kMaxLineUnits;
    // The prefix takes 4 units, so max - 4 filler units make a record of exactly max units, CR not
    // counted.
    const QString record = QStringLiteral("R|1|") + QString(max - 4, u'x');
    const QString over = record + u'x';
    // The part of the dropped line that the log quotes: 4 units of prefix and 76 of filler, 80 in
    // all.
    const QString start = QStringLiteral("R|1|") + QString(76, u'x');
    // The closing count adds up across chunks. A start of max + 1 units followed by "abc" or "yyy"
    // gives max + 4, and the chunks in between log nothing. A kept line of max units that receives
    // one more unit and the CR in the same chunk is also dropped, with both messages in a row. A
    // line at the limit passes whether it comes whole or in pieces.
    const TCutRow rows[] = {
        {.name = "a whole line at the limit",
         .steps = {{.units = QStringLiteral("H|x\r") + record + QStringLiteral("\rQ|1\r")}},
         .inputBuffer = {QStringLiteral("H|x"), record, QStringLiteral("Q|1")}},
        {.name = "a whole line one over the limit",
         .steps = {{.units = QStringLiteral("H|x\r") + over + QStringLiteral("\rQ|1\r")}},
         .inputBuffer = {QStringLiteral("H|x"), QStringLiteral("Q|1")},
         .log = {kDroppedLine + start, kEndOfDroppedLine.arg(max + 1)}},
        {.name = "a kept line at the limit",
         .steps = {{.units = record}},
         .partialLine = record,
         .log = {kIncompleteLine}},
        {.name = "a kept line one over the limit",
         .steps = {{.units = over}},
         .discarding = true,
         .log = {kDroppedLine + start}},
        {.name = "a kept line that grows over the limit",
         .steps = {{.units = record}, {.units = QStringLiteral("x")}},
         .discarding = true,
         .log = {kIncompleteLine, kDroppedLine + start}},
        {.name = "a dropped line ends at its CR",
         .steps = {{.units = over}, {.units = QStringLiteral("abc\rL|1\r")}},
         .inputBuffer = {QStringLiteral("L|1")},
         .log = {kDroppedLine + start, kEndOfDroppedLine.arg(max + 4)}},
        {.name = "a dropped line goes on over chunks",
         .steps = {{.units = over}, {.units = QStringLiteral("yyy")}, {.units = QStringLiteral("\r")}},
         .log = {kDroppedLine + start, kEndOfDroppedLine.arg(max + 4)}},
        {.name = "a kept line completed at the limit",
         .steps = {{.units = record.chopped(1)}, {.units = QStringLiteral("x\r")}},
         .inputBuffer = {record},
         .log = {kIncompleteLine}},
        {.name = "a kept line completed one over the limit",
         .steps = {{.units = record}, {.units = QStringLiteral("x\rL|1\r")}},
         .inputBuffer = {QStringLiteral("L|1")},
         .log = {kIncompleteLine, kDroppedLine + start, kEndOfDroppedLine.arg(max + 1)}},
    };
    for (const TCutRow& row : rows) {
        Cut(row);
    }
}

// The framer dropped a frame of the record that was open at a point of its
// output: the record is dropped from its start up to its CR.
TEST(TLineCutterTest, DroppedFrames)
{
    // Positions count units of the step. "H|x" and its CR take 4, so 9 is the end of "H|x\rR|1|a":
    // the record in front is lost and its CR is still awaited. Position 4 lies right at the
    // record's start, so there is no beginning to quote, and only the closing message comes, for
    // the 7 units of "R|1|a|b". In the first row 6 kept units and the 3 of "b|c" give 9. A CR at
    // the position with nothing kept ends the record silently.
    const TCutRow rows[] = {
        {.name = "the kept start of the record is dropped",
         .steps = {{.units = QStringLiteral("1R|1|a")}, {.units = QStringLiteral("b|c\r\r\n"), .recordDroppedAt = 0}},
         .log = {kIncompleteLine, kDroppedLine + QStringLiteral("1R|1|a"), kEndOfDroppedLine.arg(9)}},
        {.name = "nothing kept: the frame's own warning tells it",
         .steps = {{.units = QStringLiteral("\rL|1|N\r"), .recordDroppedAt = 0}},
         .inputBuffer = {QStringLiteral("L|1|N")}},
        {.name = "lines in front of the record are kept",
         .steps = {{.units = QStringLiteral("H|x\rR|1|a"), .recordDroppedAt = 9}},
         .inputBuffer = {QStringLiteral("H|x")},
         .discarding = true,
         .log = {kDroppedLine + QStringLiteral("R|1|a")}},
        {.name = "the rest after the record's CR is cut as usual",
         .steps = {{.units = QStringLiteral("H|x\rR|1|a|b\rL|1\r"), .recordDroppedAt = 4}},
         .inputBuffer = {QStringLiteral("H|x"), QStringLiteral("L|1")},
         .log = {kEndOfDroppedLine.arg(7)}},
    };
    for (const TCutRow& row : rows) {
        Cut(row);
    }
}

TEST(TLineCutterTest, FlushPartialLine)
{
    // 4 units of prefix and kMaxLineUnits - 3 of filler are one unit more than a line may have.
    const QString over = QStringLiteral("R|1|") + QString(kMaxLineUnits - 3, u'x');
    // A flush takes the tail as if its CR had come. A UTF-8 lead byte at the very end can no
    // longer be completed and is cut off with a warning, while under ISO-8859-1 the same byte 0xC3
    // is a whole character and stays. In the row with an open frame, P|1 has neither a CR nor the
    // end of its frame and still becomes a record. An intermediate frame left without its
    // continuation keeps its text as a record, with a warning.
    const TCutRow rows[] = {
        {.name = "nothing kept", .flush = true},
        {.name = "the kept line is taken",
         .steps = {{.units = QStringLiteral("L|1|N")}},
         .flush = true,
         .inputBuffer = {QStringLiteral("L|1|N")},
         .log = {kIncompleteLine}},
        {.name = "an incomplete UTF-8 character is dropped",
         .steps = {{.units = Units("P|1|Jo\xC3")}},
         .flush = true,
         .inputBuffer = {QStringLiteral("P|1|Jo")},
         .log = {kIncompleteLine, Warning("incomplete character c3 at end of transmission, discarded")}},
        {.name = "ISO-8859-1 has no incomplete character",
         .encoding = TTextCodec::ecLatin1,
         .steps = {{.units = Units("P|1|Jo\xC3")}},
         .flush = true,
         .inputBuffer = {QStringLiteral("P|1|Jo\u00C3")},
         .log = {kIncompleteLine}},
        {.name = "a dropped line ends",
         .steps = {{.units = over}},
         .flush = true,
         .log = {kDroppedLine + QStringLiteral("R|1|") + QString(76, u'x'), kEndOfDroppedLine.arg(kMaxLineUnits + 1)}},
        {.name = "an open frame is closed and cut",
         .framed = "\x02"
                   "1H|x\rP|1",
         .flush = true,
         .inputBuffer = {QStringLiteral("1H|x"), QStringLiteral("P|1")}},
        {.name = "an intermediate frame without its continuation",
         .framed = linktest::Frame("1R|1|", true),
         .flush = true,
         .inputBuffer = {QStringLiteral("1R|1|")},
         .log = {kIncompleteLine, QStringLiteral("*** [AVISO] Quadro intermediário sem continuação: 1R|1|")}},
    };
    for (const TCutRow& row : rows) {
        Cut(row);
    }
}

// The odd byte lies in the decoder and not in partialLine, so the flush has to clear it there even
// though no tail is kept.
TEST(TLineCutterTest, FlushDropsTheOddByteOfUtf16)
{
    TConfigJson config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TClient client(config, nullptr, dbLock, log.Function());
    // A single byte is half a UTF-16 unit, and 0x02 is not taken as a control byte of its own, so
    // the decoder carries it.
    client.receive.decoder.UnitsOf(TTextCodec::ecUtf16, "\x02", SlaveRole, tmUseFlowControl);
    client.receive.cutter.FlushPartialLine(client, TTextCodec::ecUtf16);
    EXPECT_EQ(log.Lines(), QStringList{Warning("incomplete character 02 at end of transmission, discarded")});
    EXPECT_FALSE(client.receive.decoder.HasCarried());
}

// A connection that closes in the middle of a dropped line still has to report its length and
// leave the discarding state.
TEST(TLineCutterTest, EndOfConnectionEndsADroppedLine)
{
    TConfigJson config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TClient client(config, nullptr, dbLock, log.Function());
    TLineCutter& cutter = client.receive.cutter;
    cutter.ProcessReceivedLines(client, TTextCodec::ecAscii, QString(kMaxLineUnits + 1, u'x'), true);
    cutter.ProcessReceivedLines(client, TTextCodec::ecAscii, QStringLiteral("yy"), true);
    // Takes away the message about the start of the dropped line, so that the next check sees only
    // what EndOfConnection logs.
    log.Take();
    cutter.EndOfConnection(client);
    // kMaxLineUnits + 1 units from the first chunk and 2 from the second.
    EXPECT_EQ(log.Take(), QStringList{kEndOfDroppedLine.arg(kMaxLineUnits + 3)});
    EXPECT_FALSE(cutter.DiscardingLine());
    // The first call has already ended the dropped line, so a second one finds nothing to report.
    cutter.EndOfConnection(client);
    EXPECT_EQ(log.Take(), QStringList());
}

TEST(TLineCutterTest, IsValidASTMPrefix)
{
    struct TRow
    {
        const char* trimmed;
        bool valid;
    };
    // A valid prefix is one of H, P, O, Q, R, C, M and L in upper case with the bar right behind
    // it, optionally after a single digit from 0 to 7. "8R|x" and "/R|x" lie just outside that
    // range of digits, and "11H|" has one digit too many. An empty string and a lone letter are
    // too short and must simply give false.
    const TRow rows[] = {
        {.trimmed = "", .valid = false},     {.trimmed = "H", .valid = false},    {.trimmed = "H|", .valid = true},
        {.trimmed = "H|x", .valid = true},   {.trimmed = "Hx", .valid = false},   {.trimmed = "|H", .valid = false},
        {.trimmed = "h|x", .valid = false},  {.trimmed = "C|", .valid = true},    {.trimmed = "L|", .valid = true},
        {.trimmed = "M|", .valid = true},    {.trimmed = "O|", .valid = true},    {.trimmed = "P|", .valid = true},
        {.trimmed = "Q|", .valid = true},    {.trimmed = "R|", .valid = true},    {.trimmed = "A|", .valid = false},
        {.trimmed = "B|", .valid = false},   {.trimmed = "N|", .valid = false},   {.trimmed = "S|", .valid = false},
        {.trimmed = "1", .valid = false},    {.trimmed = "1H", .valid = false},   {.trimmed = "1H|", .valid = true},
        {.trimmed = "0L|1", .valid = true},  {.trimmed = "7R|x", .valid = true},  {.trimmed = "8R|x", .valid = false},
        {.trimmed = "/R|x", .valid = false}, {.trimmed = "1S|x", .valid = false}, {.trimmed = "1|x", .valid = false},
        {.trimmed = "11H|", .valid = false}, {.trimmed = "1Hx|", .valid = false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.trimmed);
        EXPECT_EQ(TLineCutter::IsValidASTMPrefix(QString::fromLatin1(row.trimmed)), row.valid);
    }
}

TEST(TLineCutterTest, CleanLine)
{
    struct TRow
    {
        const char* name;
        QString line;
        QString clean;
        // Expected value of the flag: true when the cleaned line has no unit above 0x7F.
        bool ascii = true;
    };
    // Literals are split after an escape such as \x04 because a following B would otherwise be
    // read as another hex digit. ETX is not merely deleted: it ends the text, so the "7D" behind
    // it goes too. The long rows put a deleted unit at index 7, 8 and 16 and an ETX at 15, and the
    // last row has its 0x80 after a deleted unit, where the flag must still notice it.
    const TRow rows[] = {
        {.name = "nothing to clean", .line = QStringLiteral("H|x"), .clean = QStringLiteral("H|x")},
        {.name = "STX, EOT, ENQ, ACK and NAK go",
         .line = QStringLiteral("\x02"
                                "A\x04"
                                "B\x05"
                                "C\x06"
                                "D\x15"
                                "E"),
         .clean = QStringLiteral("ABCDE")},
        {.name = "other controls stay",
         .line = QStringLiteral("A\x01"
                                "B\x16"
                                "C\x17"
                                "D\r"),
         .clean = QStringLiteral("A\x01"
                                 "B\x16"
                                 "C\x17"
                                 "D\r")},
        {.name = "the text ends at ETX",
         .line = QStringLiteral("\x02"
                                "1H|x\r\x03"
                                "7D"),
         .clean = QStringLiteral("1H|x\r")},
        {.name = "a deleted unit at 7",
         .line = QString(7, u'x') + QChar(0x02) + QString(8, u'y'),
         .clean = QString(7, u'x') + QString(8, u'y')},
        {.name = "a deleted unit at 8",
         .line = QString(8, u'x') + QChar(0x06) + QString(8, u'y'),
         .clean = QString(8, u'x') + QString(8, u'y')},
        {.name = "a deleted unit at 16", .line = QString(16, u'x') + QChar(0x15), .clean = QString(16, u'x')},
        {.name = "ETX at 15",
         .line = QString(15, u'x') + QChar(0x03) + QStringLiteral("AB"),
         .clean = QString(15, u'x')},
        {.name = "a unit above ASCII", .line = Units("Jo\xE3o"), .clean = Units("Jo\xE3o"), .ascii = false},
        {.name = "0x7F is ASCII", .line = QStringLiteral("A\x7F"), .clean = QStringLiteral("A\x7F")},
        {.name = "0x80 after a deleted unit",
         .line = QString(9, u'x') + QChar(0x02) + QChar(0x80),
         .clean = QString(9, u'x') + QChar(0x80),
         .ascii = false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts as the opposite of the expected value, so the check fails if CleanLine leaves the
        // flag unwritten.
        bool ascii = !row.ascii;
        EXPECT_EQ(TLineCutter::CleanLine(row.line, &ascii), row.clean);
        EXPECT_EQ(ascii, row.ascii);
    }
}

// Without flow control a terminator record still without its CR is taken once
// the line goes quiet; only its first visible units are looked at.
TEST(TLineCutterTest, IsUnterminatedTerminator)
{
    struct TRow
    {
        const char* name;
        QString partialLine;
        bool terminator;
    };
    // Blanks, the LF of a frame and STX may stand in front of the record and are passed over, but
    // an ETX there ends the text before any record begins. The long row has 2 + 1048576 units and
    // is recognised by its first ones.
    const TRow rows[] = {
        {.name = "nothing kept", .partialLine = QString(), .terminator = false},
        {.name = "a terminator", .partialLine = QStringLiteral("L|1"), .terminator = true},
        {.name = "a numbered terminator", .partialLine = QStringLiteral("3L|1|N"), .terminator = true},
        {.name = "after blanks and a frame's LF", .partialLine = QStringLiteral("\n  L|1"), .terminator = true},
        {.name = "after STX", .partialLine = QStringLiteral("\x02L|1"), .terminator = true},
        {.name = "another record", .partialLine = QStringLiteral("P|1"), .terminator = false},
        {.name = "blanks only", .partialLine = QStringLiteral(" \r\n"), .terminator = false},
        {.name = "ETX before the record", .partialLine = QStringLiteral(" \x03L|1"), .terminator = false},
        {.name = "a long terminator", .partialLine = QStringLiteral("L|") + QString(1 << 20, u'x'), .terminator = true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TConfigJson config;
        std::mutex dbLock;
        TClient client(config, nullptr, dbLock, [](const QString&) {});
        // The tail is set directly, without feeding a chunk, because the helper judges nothing but
        // what is kept at that moment.
        client.partialLine = row.partialLine;
        EXPECT_EQ(TLineCutter::IsUnterminatedTerminator(client), row.terminator);
    }
}

}  // namespace
