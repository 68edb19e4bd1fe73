/*
 * Feeds chunks of units to TInboundFramer and checks what it returns and logs. Most tests are
 * tables of rows: each row gets a new framer, so number, checksum and record state carry over from
 * frame to frame within a row but not between rows. The first four tests run through the local
 * Feed helper, which feeds whole chunks and lets one output gather the results. The later ones
 * feed one frame per call in the refusing mode, where the CR LF after the checksum is left for
 * TakeTrailer and a doubtful frame may be refused.
 */
#include <vector>

#include <gtest/gtest.h>

#include "LinkTestFrames.h"
#include "QtPrinters.h"
#include "link/TInboundFramer.h"
#include "link/TLinkTypes.h"

// The framer fed chunk by chunk, without a socket: what it hands on to the
// line cutter, how many frames it completed, and what it logged.

namespace {

using linktest::Frame;

// One case for the Feed helper. The defaults describe a run that hands on nothing, completes
// nothing, logs nothing and leaves nothing open, so a row names only what differs, and a field
// left out is still checked against its default.
struct TFramerRow
{
    const char* name;
    std::vector<QByteArray> chunks;  // units as bytes, each fed by one call
    bool close = false;              // CloseOpenFrame after the chunks
    // Everything handed on over all chunks, in order. A frame that starts a record keeps its
    // number digit here; a frame that continues a record after ETB loses it if the number is the
    // expected one.
    QString lineUnits = {};
    // Counts the frames that came through to their checksum, including repeats and frames dropped
    // for length whose text is not in lineUnits. A frame closed without its end is not counted.
    int completedFrames = 0;
    QStringList log = {};
    // Index in lineUnits where a dropped frame would have continued an open record; -1 when no
    // open record lost a part.
    qsizetype recordDroppedAt = -1;
    bool frameOpen = false;   // after the last call
    bool recordOpen = false;  // after the last call
};

// The frame with the checksum digits given in place of its own.
QByteArray WithChecksum(const QByteArray& pText, const QByteArray& pChecksum)
{
    // The CR before ETX is added here, so pText goes without it. The digits go in unchecked, which
    // lets a row send a wrong pair or one in lower case.
    return "\x02" + pText + "\r\x03" + pChecksum + "\r\n";
}

QString Units(const QByteArray& pLatin1)
{
    // Latin-1 maps each byte to exactly one UTF-16 unit, control characters included, so byte
    // sizes and offsets of a frame hold for the units too. The tests that compare the count taken
    // with Frame(...).size() rely on this.
    return QString::fromLatin1(pLatin1);
}

// Start of the log line for a repeat. As with the next two constants, the rows append the frame
// itself, from STX through the second checksum digit and without the closing CR LF.
const QString kRepeated = QStringLiteral("*** Quadro repetido pelo equipamento, confirmado sem gravar de novo: ");
// Filled with chained arg calls, each of which replaces the lowest placeholder left: arg(3).arg(2)
// gives expected 3, received 2.
const QString kOutOfSequence =
    QStringLiteral("*** [AVISO] Número de quadro fora de sequência (esperado %1, recebido %2): ");
// Filled by one arg call with both strings. The received digits are shown as they came, the
// computed ones in upper case: "7e" against "7D".
const QString kChecksum = QStringLiteral("*** [AVISO] Checksum divergente (recebido %1, calculado %2): ");

// Runs one row on a framer of its own. The checks are EXPECTs, so a failing row still reports all
// its differences and the rows after it still run.
void Feed(const TFramerRow& pRow)
{
    SCOPED_TRACE(pRow.name);
    TInboundFramer framer;
    // Has to come before the first chunk: the rows count on a fresh sequence in which number 1 is
    // expected first.
    framer.StartTransmission();
    QStringList log;
    const TInboundFramer::TLogFunction logFunction = [&](const QString& pLine) { log.append(pLine); };
    // Returns the units unchanged, so the expected log lines hold the raw STX, CR and ETX
    // characters.
    const TInboundFramer::TShowFunction show = [](QStringView pUnits) { return pUnits.toString(); };
    // One output for all chunks and the closing call: lineUnits and completedFrames add up over
    // the calls, which is why a row gives the same totals however its frames are split.
    TInboundFramer::TOutput output;
    for (const QByteArray& chunk : pRow.chunks) {
        framer.Feed(Units(chunk), output, show, logFunction);
    }
    // Closing comes after the last chunk, so the open states checked below are those left by
    // CloseOpenFrame in such rows.
    if (pRow.close) {
        framer.CloseOpenFrame(output, logFunction);
    }
    EXPECT_EQ(output.lineUnits, pRow.lineUnits);
    EXPECT_EQ(output.completedFrames, pRow.completedFrames);
    EXPECT_EQ(output.recordDroppedAt, pRow.recordDroppedAt);
    EXPECT_EQ(log, pRow.log);
    EXPECT_EQ(framer.FrameOpen(), pRow.frameOpen);
    EXPECT_EQ(framer.RecordOpen(), pRow.recordOpen);
}

// ASTM E1381: a frame sent again after a lost acknowledgement has the same
// number and the same text; only that one is acknowledged without being kept.
TEST(TInboundFramerTest, RepeatedFrames)
{
    // Literals are split after "\x02" and "\x03" because a hex escape takes in every hex digit
    // that follows: "\x03" joined to "3F" would be one escape. The checksum is the sum from the
    // number through ETX, modulo 256: "2P|1" with CR and ETX adds up to 0x13F, so 3F, and "2P|2"
    // to 40. A repeat counts as completed but adds nothing to lineUnits, while a known number with
    // other text is kept and warned of.
    const TFramerRow rows[] = {
        {.name = "the same number and text in one chunk",
         .chunks = {Frame("1H|x") + Frame("2P|1") + Frame("2P|1")},
         .lineUnits = QStringLiteral("1H|x\r2P|1\r"),
         .completedFrames = 3,
         .log = {kRepeated
                 + QStringLiteral("\x02"
                                  "2P|1\r\x03"
                                  "3F")}},
        {.name = "the same number and text in the next chunk",
         .chunks = {Frame("1H|x"), Frame("2P|1"), Frame("2P|1")},
         .lineUnits = QStringLiteral("1H|x\r2P|1\r"),
         .completedFrames = 3,
         .log = {kRepeated
                 + QStringLiteral("\x02"
                                  "2P|1\r\x03"
                                  "3F")}},
        {.name = "the same number and another text in one chunk",
         .chunks = {Frame("1H|x") + Frame("2P|1") + Frame("2P|2")},
         .lineUnits = QStringLiteral("1H|x\r2P|1\r2P|2\r"),
         .completedFrames = 3,
         .log = {kOutOfSequence.arg(3).arg(2)
                 + QStringLiteral("\x02"
                                  "2P|2\r\x03"
                                  "40")}},
        {.name = "the same number and another text in the next chunk",
         .chunks = {Frame("1H|x"), Frame("2P|1"), Frame("2P|2")},
         .lineUnits = QStringLiteral("1H|x\r2P|1\r2P|2\r"),
         .completedFrames = 3,
         .log = {kOutOfSequence.arg(3).arg(2)
                 + QStringLiteral("\x02"
                                  "2P|2\r\x03"
                                  "40")}},
        {.name = "the same text after another frame is no repeat",
         .chunks = {Frame("1H|x"), Frame("2P|1"), Frame("3L|1|N"), Frame("2P|1")},
         .lineUnits = QStringLiteral("1H|x\r2P|1\r3L|1|N\r2P|1\r"),
         .completedFrames = 4,
         .log = {kOutOfSequence.arg(4).arg(2)
                 + QStringLiteral("\x02"
                                  "2P|1\r\x03"
                                  "3F")}},
        {.name = "numbers wrap from 7 to 0",
         .chunks = {Frame("1A|"),
                    Frame("2A|"),
                    Frame("3A|"),
                    Frame("4A|"),
                    Frame("5A|"),
                    Frame("6A|"),
                    Frame("7A|"),
                    Frame("0A|")},
         .lineUnits = QStringLiteral("1A|\r2A|\r3A|\r4A|\r5A|\r6A|\r7A|\r0A|\r"),
         .completedFrames = 8},
    };
    for (const TFramerRow& row : rows) {
        Feed(row);
    }
}

// Some analyzers write the checksum's hex digits in lower case: each digit is
// compared without its case, a wrong checksum is still reported.
TEST(TInboundFramerTest, ChecksumDigits)
{
    // The computed sums behind the rows: "1H|x" with CR and ETX is 0x17D, so 7D; a further "y"
    // makes it F6 and a further "~" makes it FB, which gives a letter in the first digit or in
    // both. "1H|xx(" gives 1D. A mismatch here only adds a log line: the frame is still handed on
    // and counted, since this helper does not ask for refusal.
    const TFramerRow rows[] = {
        {.name = "upper case",
         .chunks = {WithChecksum("1H|x", "7D")},
         .lineUnits = QStringLiteral("1H|x\r"),
         .completedFrames = 1},
        {.name = "lower-case second digit",
         .chunks = {WithChecksum("1H|x", "7d")},
         .lineUnits = QStringLiteral("1H|x\r"),
         .completedFrames = 1},
        {.name = "lower-case first digit",
         .chunks = {WithChecksum("1H|xy", "f6")},
         .lineUnits = QStringLiteral("1H|xy\r"),
         .completedFrames = 1},
        {.name = "lower-case first digit of two letters",
         .chunks = {WithChecksum("1H|x~", "fB")},
         .lineUnits = QStringLiteral("1H|x~\r"),
         .completedFrames = 1},
        {.name = "lower-case second digit of two letters",
         .chunks = {WithChecksum("1H|x~", "Fb")},
         .lineUnits = QStringLiteral("1H|x~\r"),
         .completedFrames = 1},
        {.name = "both digits in lower case",
         .chunks = {WithChecksum("1H|x~", "fb")},
         .lineUnits = QStringLiteral("1H|x~\r"),
         .completedFrames = 1},
        {.name = "wrong second digit",
         .chunks = {WithChecksum("1H|x", "7E")},
         .lineUnits = QStringLiteral("1H|x\r"),
         .completedFrames = 1,
         .log = {kChecksum.arg(QStringLiteral("7E"), QStringLiteral("7D"))
                 + QStringLiteral("\x02"
                                  "1H|x\r\x03"
                                  "7E")}},
        {.name = "wrong second digit in lower case",
         .chunks = {WithChecksum("1H|x", "7e")},
         .lineUnits = QStringLiteral("1H|x\r"),
         .completedFrames = 1,
         .log = {kChecksum.arg(QStringLiteral("7e"), QStringLiteral("7D"))
                 + QStringLiteral("\x02"
                                  "1H|x\r\x03"
                                  "7e")}},
        {.name = "wrong first digit in lower case",
         .chunks = {WithChecksum("1H|x~", "eB")},
         .lineUnits = QStringLiteral("1H|x~\r"),
         .completedFrames = 1,
         .log = {kChecksum.arg(QStringLiteral("eB"), QStringLiteral("FB"))
                 + QStringLiteral("\x02"
                                  "1H|x~\r\x03"
                                  "eB")}},
        // Only a to f fold: "Q" lies 0x20 above "1" and is no digit.
        {.name = "a decimal digit does not fold",
         .chunks = {WithChecksum("1H|xx(", "QD")},
         .lineUnits = QStringLiteral("1H|xx(\r"),
         .completedFrames = 1,
         .log = {kChecksum.arg(QStringLiteral("QD"), QStringLiteral("1D"))
                 + QStringLiteral("\x02"
                                  "1H|xx(\r\x03"
                                  "QD")}},
        {.name = "digits split over two chunks",
         .chunks = {"\x02"
                    "1H|x\r\x03"
                    "7",
                    "d\r\n"},
         .lineUnits = QStringLiteral("1H|x\r"),
         .completedFrames = 1},
    };
    for (const TFramerRow& row : rows) {
        Feed(row);
    }
}

// ETB frames carry one record on; a frame without an end is closed as it stands.
TEST(TInboundFramerTest, IntermediateAndOpenFrames)
{
    // Frame's second argument ends the frame with ETB and adds no CR, so the record stays open
    // unless the text brings its own CR, as "1P|1\r" does. The continuation "2123|mg/dL" loses
    // only its number 2 and joins as "123|mg/dL"; with 3 where 2 is expected, the digit stays in
    // the text. An unended frame hands on nothing until it is closed, then its text without an
    // added CR, an uncompared checksum or a completed count.
    const TFramerRow rows[] = {
        {.name = "an ETB frame joined to the next one",
         .chunks = {Frame("1R|1|^^^GLU|", true) + Frame("2123|mg/dL")},
         .lineUnits = QStringLiteral("1R|1|^^^GLU|123|mg/dL\r"),
         .completedFrames = 2},
        {.name = "an ETB frame waits for the rest of its record",
         .chunks = {Frame("1R|1|^^^GLU|", true)},
         .lineUnits = QStringLiteral("1R|1|^^^GLU|"),
         .completedFrames = 1,
         .recordOpen = true},
        {.name = "an ETB frame that ended its record",
         .chunks = {Frame("1P|1\r", true), Frame("2C|1")},
         .lineUnits = QStringLiteral("1P|1\r2C|1\r"),
         .completedFrames = 2},
        {.name = "a continuation with an unexpected number keeps its digit",
         .chunks = {Frame("1C|2|", true), Frame("3x")},
         .lineUnits = QStringLiteral("1C|2|3x\r"),
         .completedFrames = 2,
         .log = {kOutOfSequence.arg(2).arg(3)
                 + QStringLiteral("\x02"
                                  "3x\r\x03"
                                  "BB")}},
        {.name = "a frame without an end stays open",
         .chunks = {"\x02"
                    "1H|x\rP|1"},
         .frameOpen = true},
        {.name = "a frame without an end, closed",
         .chunks = {"\x02"
                    "1H|x\rP|1"},
         .close = true,
         .lineUnits = QStringLiteral("1H|x\rP|1")},
        {.name = "a frame closed after its ETX",
         .chunks = {"\x02"
                    "1H|x\r\x03"},
         .close = true,
         .lineUnits = QStringLiteral("1H|x\r")},
        {.name = "a frame closed after one checksum digit",
         .chunks = {"\x02"
                    "1H|x\r\x03"
                    "7"},
         .close = true,
         .lineUnits = QStringLiteral("1H|x\r")},
        {.name = "a frame without an end closed by the next STX",
         .chunks = {"\x02"
                    "1H|x\r"
                    + Frame("2P|1")},
         .lineUnits = QStringLiteral("1H|x\r2P|1\r"),
         .completedFrames = 1},
        {.name = "closing without an open frame hands on nothing",
         .chunks = {Frame("1H|x")},
         .close = true,
         .lineUnits = QStringLiteral("1H|x\r"),
         .completedFrames = 1},
        {.name = "units outside frames are handed on as they come",
         .chunks = {"H|x\rP", "|1\r"},
         .lineUnits = QStringLiteral("H|x\rP|1\r")},
    };
    for (const TFramerRow& row : rows) {
        Feed(row);
    }
}

// A frame is kept up to kMaxFrameUnits units of text (its number through the
// CR before ETX), whatever chunks it comes in; one more and it is dropped,
// its number kept for the sequence.
TEST(TInboundFramerTest, FrameBounds)
{
    const qsizetype max = kMaxFrameUnits;
    // The CR that Frame adds counts too: 3 units of "1R|", max - 4 of "x" and the CR make exactly
    // max.
    const QByteArray atLimit = "1R|" + QByteArray(max - 4, 'x');
    // One "x" more than atLimit, so with its CR the frame has max + 1 units. That is also the
    // count expected in the closing log line.
    const QByteArray overLimit = "1R|" + QByteArray(max - 3, 'x');
    const QByteArray overFrame = Frame(overLimit);
    // The log shows the first 80 units of the dropped text: "1R|" and 77 of "x". In the
    // intermediate row it is "2" and 79 of "x".
    const QString dropped = QStringLiteral("*** [AVISO] Quadro com mais de 4194304 caracteres descartado. Início: ")
                            + QStringLiteral("1R|") + QString(77, u'x');
    // Logged once the dropped frame is over, whether by its checksum or by CloseOpenFrame, so it
    // follows the line that announced the drop.
    const QString endOfDropped = QStringLiteral("*** [AVISO] Fim do quadro descartado: %1 caracteres ignorados.");
    // A dropped frame hands on no text but counts as completed if its end came. Its number still
    // advances the sequence, so the frame after it is in order. In the intermediate row the first
    // frame leaves "1R|1|a", 6 units, which is why recordDroppedAt is 6; the third frame still
    // continues that record and adds "b|c" and CR without its number. That frame needs no CR from
    // Frame to exceed the limit: "2" and max of "x" are already max + 1.
    const TFramerRow rows[] = {
        {.name = "at the limit",
         .chunks = {Frame(atLimit)},
         .lineUnits = Units(atLimit) + QStringLiteral("\r"),
         .completedFrames = 1},
        {.name = "at the limit, over two chunks",
         .chunks = {Frame(atLimit).left(max / 2), Frame(atLimit).mid(max / 2)},
         .lineUnits = Units(atLimit) + QStringLiteral("\r"),
         .completedFrames = 1},
        {.name = "one over the limit",
         .chunks = {overFrame},
         .completedFrames = 1,
         .log = {dropped, endOfDropped.arg(max + 1)}},
        {.name = "one over the limit, over two chunks",
         .chunks = {overFrame.left(max / 2), overFrame.mid(max / 2)},
         .completedFrames = 1,
         .log = {dropped, endOfDropped.arg(max + 1)}},
        {.name = "one over the limit, then the next frame",
         .chunks = {overFrame, Frame("2L|1|N")},
         .lineUnits = QStringLiteral("2L|1|N\r"),
         .completedFrames = 2,
         .log = {dropped, endOfDropped.arg(max + 1)}},
        // The record that the dropped frame continued is dropped by the line
        // cutter from where the frame began, up to the record's CR.
        {.name = "an intermediate frame over the limit",
         .chunks = {Frame("1R|1|a", true), Frame("2" + QByteArray(max, 'x'), true), Frame("3b|c")},
         .lineUnits = QStringLiteral("1R|1|ab|c\r"),
         .completedFrames = 3,
         .log = {QStringLiteral("*** [AVISO] Quadro com mais de 4194304 caracteres descartado. Início: 2")
                     + QString(79, u'x'),
                 endOfDropped.arg(max + 1)},
         .recordDroppedAt = 6},
        {.name = "a frame over the limit closed without an end",
         .chunks = {"\x02" + overLimit + "\r"},
         .close = true,
         .log = {dropped, endOfDropped.arg(max + 1)}},
    };
    for (const TFramerRow& row : rows) {
        Feed(row);
    }
}

// Where frames are acknowledged the framer is fed a step at a time, as the
// connection handler feeds it: a frame stops the call right after its
// checksum, and units outside frames stop before the next frame or EOT.
TEST(TInboundFramerTest, OneStepAtATime)
{
    TInboundFramer framer;
    framer.StartTransmission();
    QStringList log;
    const TInboundFramer::TLogFunction logFunction = [&](const QString& pLine) { log.append(pLine); };
    const TInboundFramer::TShowFunction show = [](QStringView pUnits) { return pUnits.toString(); };
    const TInboundFramer::TFeedMode mode{.oneFrame = true, .refuse = true};
    // Plain units, a whole record, a record split over two frames, and EOT, all in one string. It
    // must outlive rest, which is only a view into it.
    const QString units = Units("H|x\r" + Frame("1H|y") + Frame("2L|1", true) + Frame("3|N") + "\x04");
    QStringView rest(units);
    struct TExpected
    {
        qsizetype taken;
        QString lineUnits;
        int completedFrames;
        bool plainData;
    };
    // The - 2 leaves out the CR LF, which Feed does not take in this mode: Frame("1H|y") has 11
    // units and 9 are taken. The last step gives "|N" because its number 3 is expected and the ETB
    // frame before it left the record open.
    const TExpected steps[] = {
        {4, QStringLiteral("H|x\r"), 0, true},
        {Frame("1H|y").size() - 2, QStringLiteral("1H|y\r"), 1, false},
        {Frame("2L|1", true).size() - 2, QStringLiteral("2L|1"), 1, false},
        {Frame("3|N").size() - 2, QStringLiteral("|N\r"), 1, false},
    };
    for (const TExpected& step : steps) {
        SCOPED_TRACE(step.lineUnits.toStdString());
        // New for each step, so the expected values are those of one call and not running totals.
        TInboundFramer::TOutput output;
        EXPECT_EQ(framer.Feed(rest, output, show, logFunction, mode), step.taken);
        // Moves on by the expected count, not the returned one, so a wrong count in one step does
        // not shift the start of the following steps.
        rest = rest.sliced(step.taken);
        EXPECT_EQ(output.lineUnits, step.lineUnits);
        EXPECT_EQ(output.completedFrames, step.completedFrames);
        EXPECT_EQ(output.plainData, step.plainData);
        EXPECT_FALSE(output.refused);
        // Only a completed frame has a CR LF to wait for; the plain units of the first step leave
        // no trailer due. It must be taken here, or the next step would begin at the CR LF instead
        // of at STX.
        if (step.completedFrames > 0) {
            EXPECT_TRUE(framer.TrailerDue());
            EXPECT_EQ(framer.TakeTrailer(rest), 2);
            rest = rest.sliced(2);
        }
        EXPECT_FALSE(framer.TrailerDue());
    }
    EXPECT_EQ(rest, u"\x04");
    EXPECT_EQ(log, QStringList{});
}

// The CR LF that closes a frame, as far as a read holds it.
TEST(TInboundFramerTest, TrailerTakenAsFarAsItCame)
{
    struct TRow
    {
        const char* units;
        qsizetype taken;
        bool due;
    };
    // A lone CR leaves the trailer due, since its LF may come with the next read, and so does an
    // empty read. LF ends it even without a CR. Any other unit ends the wait and is left untaken,
    // as it belongs to what follows: of "\r\x04" only the CR is taken.
    const TRow rows[] = {
        {"\r\n\x02", 2, false},
        {"\r", 1, true},
        {"\n", 1, false},
        {"\r\x04", 1, false},
        {"\x04", 0, false},
        {"\x02", 0, false},
        {"", 0, true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(testing::PrintToString(QByteArray(row.units)));
        TInboundFramer framer;
        TInboundFramer::TOutput output;
        // The frame is fed without its CR LF, as if the read had ended right after the checksum;
        // the row's units then play the part of the next read.
        framer.Feed(Units(Frame("1H|x").chopped(2)), output, {}, {}, {.oneFrame = true, .refuse = true});
        EXPECT_EQ(framer.TakeTrailer(Units(row.units)), row.taken);
        EXPECT_EQ(framer.TrailerDue(), row.due);
    }
}

// A frame whose checksum or number does not match is refused until it comes
// again unchanged: a repeat that matches was mended by the line; one that
// does not is from an analyzer that counts its own way, whose mismatches are
// then only warned of. "A" stands for a frame acknowledged, "N" for one
// refused.
TEST(TInboundFramerTest, RefusedUntilRepeatedUnchanged)
{
    const QString ownChecksums = QStringLiteral(
        "*** [AVISO] Quadro repetido com o mesmo checksum divergente: o equipamento calcula o checksum a seu modo; "
        "quadro aceito, e nesta conexão checksums divergentes passam a ser apenas avisados");
    const QString ownNumbers = QStringLiteral(
        "*** [AVISO] Quadro repetido com o mesmo número fora de sequência: o equipamento numera os quadros a seu "
        "modo; quadro aceito, e nesta conexão números fora de sequência passam a ser apenas avisados");
    // Builds the line expected for a refused frame. chopped(2) takes off the CR LF, which is still
    // to come when the verdict is given and so is not in the log.
    auto refusedChecksum = [](const char* pReceived, const char* pComputed, const QByteArray& pFrame) {
        return QStringLiteral("*** [AVISO] Checksum divergente (recebido %1, calculado %2), quadro recusado (NAK): ")
                   .arg(QString::fromLatin1(pReceived), QString::fromLatin1(pComputed))
               + Units(pFrame.chopped(2));
    };
    auto refusedNumber = [](int pExpected, const char* pReceived, const QByteArray& pFrame) {
        return QStringLiteral(
                   "*** [AVISO] Número de quadro fora de sequência (esperado %1, recebido %2), quadro recusado "
                   "(NAK): ")
                   .arg(QString::number(pExpected), QString::fromLatin1(pReceived))
               + Units(pFrame.chopped(2));
    };
    auto warned = [](const QString& pLine, const QByteArray& pFrame) { return pLine + Units(pFrame.chopped(2)); };
    // Its right checksum is 7D, so the number 1 is in order and only the checksum is wrong.
    const QByteArray bad = WithChecksum("1H|x", "00");
    struct TRow
    {
        const char* name;
        std::vector<QByteArray> frames;
        const char* verdicts;
        QString lineUnits;
        QStringList log;
    };
    // A refused frame hands on nothing and does not advance the sequence, so its number is still
    // expected when it comes again. A repeat must match in its checksum digits too: 00 followed by
    // 01 is refused twice. Once an unchanged repeat is accepted, the next mismatch of that kind is
    // taken at once with the plain warning. The accepted "H|x" counts as the frame expected as 1,
    // so "P|1" is reported against 2.
    const TRow rows[] = {
        {"a repeat that matches is taken",
         {bad, Frame("1H|x"), Frame("2P|1")},
         "NAA",
         QStringLiteral("1H|x\r2P|1\r"),
         {refusedChecksum("00", "7D", bad)}},
        {"an unchanged repeat is taken, and later mismatches only warned of",
         {bad, bad, WithChecksum("2P|1", "00")},
         "NAA",
         QStringLiteral("1H|x\r2P|1\r"),
         {refusedChecksum("00", "7D", bad),
          warned(ownChecksums + QStringLiteral(": "), bad),
          warned(kChecksum.arg(QStringLiteral("00"), QStringLiteral("3F")), WithChecksum("2P|1", "00"))}},
        {"another wrong checksum is no repeat",
         {bad, WithChecksum("1H|x", "01")},
         "NN",
         QString(),
         {refusedChecksum("00", "7D", bad), refusedChecksum("01", "7D", WithChecksum("1H|x", "01"))}},
        {"a number neither the last nor the next",
         {Frame("1H|x"), Frame("3P|1"), Frame("2P|1")},
         "ANA",
         QStringLiteral("1H|x\r2P|1\r"),
         {refusedNumber(2, "3", Frame("3P|1"))}},
        {"the last number with new text is taken",
         {Frame("1H|x"), Frame("1H|y")},
         "AA",
         QStringLiteral("1H|x\r1H|y\r"),
         {warned(kOutOfSequence.arg(2).arg(1), Frame("1H|y"))}},
        {"frames without numbers",
         {Frame("H|x"), Frame("H|x"), Frame("P|1")},
         "NAA",
         QStringLiteral("H|x\rP|1\r"),
         {refusedNumber(1, "H", Frame("H|x")),
          warned(ownNumbers + QStringLiteral(": "), Frame("H|x")),
          warned(kOutOfSequence.arg(2).arg(QStringLiteral("P")), Frame("P|1"))}},
        {"the repeat of an accepted frame stays a repeat",
         {Frame("1H|x"), Frame("2P|1"), Frame("2P|1")},
         "AAA",
         QStringLiteral("1H|x\r2P|1\r"),
         {warned(kRepeated, Frame("2P|1"))}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TInboundFramer framer;
        framer.StartTransmission();
        QStringList log;
        const TInboundFramer::TLogFunction logFunction = [&](const QString& pLine) { log.append(pLine); };
        TInboundFramer::TOutput all;
        QString verdicts;
        for (const QByteArray& frame : row.frames) {
            TInboundFramer::TOutput output;
            // Kept in a variable because the trailer is taken from a view into it after Feed has
            // returned.
            const QString units = Units(frame);
            const qsizetype taken = framer.Feed(units,
                                                output,
                                                [](QStringView pUnits) { return pUnits.toString(); },
                                                logFunction,
                                                {.oneFrame = true, .refuse = true});
            // Holds for refused frames as well: their CR LF has to be taken before the next frame,
            // and they count as completed.
            EXPECT_EQ(framer.TakeTrailer(QStringView(units).sliced(taken)), 2);
            EXPECT_EQ(output.completedFrames, 1);
            verdicts += QLatin1Char(output.refused ? 'N' : 'A');
            all.lineUnits += output.lineUnits;
        }
        EXPECT_EQ(verdicts, QString::fromLatin1(row.verdicts));
        EXPECT_EQ(all.lineUnits, row.lineUnits);
        EXPECT_EQ(log, row.log);
    }
}

// A frame taken back (what it completed could not be stored) is taken again
// when it comes again: no repeat, no number out of sequence, and the record
// it continued is still open.
TEST(TInboundFramerTest, TakenBackFrameComesAgain)
{
    TInboundFramer framer;
    framer.StartTransmission();
    QStringList log;
    const TInboundFramer::TLogFunction logFunction = [&](const QString& pLine) { log.append(pLine); };
    const TInboundFramer::TShowFunction show = [](QStringView pUnits) { return pUnits.toString(); };
    // Feeds one frame and returns only what that frame handed on. The call stops after the
    // checksum, so the CR LF in pFrame is not consumed, and the count taken is not looked at.
    auto feed = [&](const QByteArray& pFrame) {
        TInboundFramer::TOutput output;
        framer.Feed(Units(pFrame), output, show, logFunction, {.oneFrame = true, .refuse = true});
        EXPECT_FALSE(output.refused);
        return output.lineUnits;
    };
    EXPECT_EQ(feed(Frame("1R|1|a", true)), u"1R|1|a");
    EXPECT_EQ(feed(Frame("2b")), u"b\r");
    // Undoes the effect of "2b", which had closed the record and made 3 the next number.
    // Afterwards 2 is expected again and the record begun by "1R|1|a" is open.
    framer.TakeBackLastFrame();
    EXPECT_TRUE(framer.RecordOpen());
    // The result tells the states apart: "b" and CR means that the number was expected and the
    // record open. Taken as a repeat it would hand on nothing, and as the start of a record it
    // would keep its 2.
    EXPECT_EQ(feed(Frame("2b")), u"b\r");
    // Shows that the sequence goes on from the frame taken the second time; the number stays in
    // the text because "2b" ended the record.
    EXPECT_EQ(feed(Frame("3L|1")), u"3L|1\r");
    EXPECT_EQ(log, QStringList{});
}

}  // namespace
