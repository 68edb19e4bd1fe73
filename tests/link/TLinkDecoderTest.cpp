/*
 * Checks how a connection's raw chunks become units for cutting lines, text for the log and
 * decoded lines. The decoder keeps two leftovers between calls: the odd byte of a UTF-16 unit, set
 * by UnitsOf, and the bytes of an unfinished UTF-8 character, set while decoding a chunk. Many
 * tests therefore feed several chunks to one decoder and then ask what DiscardCarried reports.
 * Each table row gets its own fixture, so leftovers cannot pass from row to row. The tests at the
 * end call the static helpers, which work on their arguments alone.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "link/TLinkDecoder.h"
#include "link/TLinkTypes.h"
#include "util/TTextCodec.h"

// The decoder of one connection, chunk by chunk and without a socket.

namespace {

// Builds the line as DiscardCarried, DiscardUncutChunk and DecodeUnits log it; the argument is the
// part that differs.
QString Warning(const char* pError)
{
    return QStringLiteral("[AVISO] Dados fora do encoding configurado (%1); lidos como ISO-8859-1.")
        .arg(QString::fromLatin1(pError));
}

QString Latin1(const QByteArray& pBytes)
{
    return QString::fromLatin1(pBytes);
}

// A decoder that writes its log lines into the list beside it. The lambda holds the address of
// this fixture, so a copied or moved fixture would go on logging into the first one.
struct TDecoderFixture
{
    // Declared before the decoder, so the list exists for as long as the decoder may log into it.
    QStringList log;
    TLinkDecoder decoder{[this](const QString& pLine) { log.append(pLine); }};
};

// Under UTF-16 a chunk may end in the middle of a code unit, and the analyzer
// still writes its control characters as single bytes.
struct TUnitsStep
{
    QByteArray bytes;
    QString units;
    // Log lines expected from this step alone, not from the steps before it.
    QStringList log = {};
};

// Rows name what differs from the defaults, a slave with flow control under UTF-16. Role and mode
// matter because they decide whether an odd byte can be a control character or must be half a
// unit.
struct TUnitsRow
{
    const char* name;
    int encoding = TTextCodec::ecUtf16;
    TRole role = SlaveRole;
    TTransmissionMode mode = tmUseFlowControl;
    std::vector<TUnitsStep> steps;
};

TEST(TLinkDecoderTest, UnitsOf)
{
    // The units 0x0002, 0x0031 and 0x0048, low byte first. The length must be given because the
    // constructor would otherwise stop at the first NUL, and the literal is split because \x00
    // followed by 1 would be read as a single escape.
    const QByteArray frame("\x02\x00"
                           "1\x00"
                           "H\x00",
                           6);
    // The first 3 bytes of the frame give one unit and leave 0x31, which pairs with the 0x00 of
    // the next chunk to make "1". If EOT or ACK comes instead, 0x31 is discarded with a warning
    // and the control byte passes as a unit. In NeutralRole a leading ENQ is split off before the
    // pairing. Otherwise 05 02, 00 31 and 00 48 pair up as 0x0205, 0x3100 and 0x4800, and the last
    // 00 is carried. After an LF unit, 04 05 counts as EOT and ENQ and not as the unit 0x0504.
    const TUnitsRow rows[] = {
        {.name = "bytes are units in every other encoding",
         .encoding = TTextCodec::ecUtf8,
         .steps = {{.bytes = "\x02"
                             "1H|\xC3\xA3",
                    .units = Latin1("\x02"
                                    "1H|\xC3\xA3")}}},
        {.name = "whole code units",
         .steps = {{.bytes = frame,
                    .units = QStringLiteral("\x02"
                                            "1H")}}},
        {.name = "an odd byte waits for the next chunk",
         .steps = {{.bytes = frame.left(3), .units = QStringLiteral("\x02")},
                   {.bytes = frame.mid(3), .units = QStringLiteral("1H")}}},
        {.name = "every byte of its own chunk",
         .steps = {{.bytes = frame.left(1), .units = QString()},
                   {.bytes = frame.mid(1, 1), .units = QStringLiteral("\x02")},
                   {.bytes = frame.mid(2, 1), .units = QString()},
                   {.bytes = frame.mid(3, 1), .units = QStringLiteral("1")}}},
        {.name = "a control byte alone", .steps = {{.bytes = "\x06", .units = QStringLiteral("\x06")}}},
        {.name = "EOT ENQ together", .steps = {{.bytes = "\x04\x05", .units = QStringLiteral("\x04\x05")}}},
        {.name = "EOT drops an odd byte",
         .steps = {{.bytes = frame.left(3), .units = QStringLiteral("\x02")},
                   {.bytes = "\x04",
                    .units = QStringLiteral("\x04"),
                    .log = {Warning("incomplete character 31 at end of transmission, discarded")}}}},
        {.name = "ACK drops an odd byte",
         .role = MasterRole,
         .steps = {{.bytes = frame.left(3), .units = QStringLiteral("\x02")},
                   {.bytes = "\x06",
                    .units = QStringLiteral("\x06"),
                    .log = {Warning("incomplete character 31, discarded")}}}},
        {.name = "ENQ and text in one chunk, in NeutralRole",
         .role = NeutralRole,
         .steps = {{.bytes = "\x05" + frame,
                    .units = QStringLiteral("\x05\x02"
                                            "1H")}}},
        {.name = "in SlaveRole an odd first byte is half a unit",
         .steps = {{.bytes = "\x05" + frame, .units = QString(QChar(0x0205)) + QChar(0x3100) + QChar(0x4800)}}},
        {.name = "without flow control an odd first byte is half a unit",
         .role = NeutralRole,
         .mode = tmDirectTransmission,
         .steps = {{.bytes = "\x05" + frame, .units = QString(QChar(0x0205)) + QChar(0x3100) + QChar(0x4800)}}},
        // A serial bridge cut the frame's closing LF in two, and the EOT came
        // with its second byte.
        {.name = "EOT after a whole LF unit",
         .steps = {{.bytes = QByteArray("1\x00\n\x00\x04", 5), .units = QStringLiteral("1\n\x04")}}},
        {.name = "EOT ENQ after a whole LF unit",
         .steps = {{.bytes = QByteArray("\n\x00\x04\x05", 4), .units = QStringLiteral("\n\x04\x05")}}},
        {.name = "without flow control, no controls after an LF unit",
         .role = NeutralRole,
         .mode = tmDirectTransmission,
         .steps = {{.bytes = QByteArray("1\x00\n\x00\x04", 5), .units = QStringLiteral("1\n")}}},
    };
    for (const TUnitsRow& row : rows) {
        SCOPED_TRACE(row.name);
        // One decoder for all steps of the row, since the byte carried from one step to the next
        // is what is being tested.
        TDecoderFixture fixture;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            const TUnitsStep& step = row.steps[i];
            EXPECT_EQ(fixture.decoder.UnitsOf(row.encoding, step.bytes, row.role, row.mode), step.units);
            // Compares and empties the log in one go, so that a warning counts for the step that
            // caused it.
            EXPECT_EQ(std::exchange(fixture.log, {}), step.log);
        }
    }
}

// An odd byte means something only to UTF-16. A chunk in another encoding drops it without a
// warning, and it must not be put in front of that chunk.
TEST(TLinkDecoderTest, AnotherEncodingForgetsTheOddByte)
{
    TDecoderFixture fixture;
    EXPECT_EQ(fixture.decoder.UnitsOf(TTextCodec::ecUtf16, "\x02", SlaveRole, tmUseFlowControl), QString());
    EXPECT_TRUE(fixture.decoder.HasCarried());
    EXPECT_EQ(fixture.decoder.UnitsOf(TTextCodec::ecUtf8, "x", SlaveRole, tmUseFlowControl), QStringLiteral("x"));
    EXPECT_FALSE(fixture.decoder.HasCarried());
    // Nothing is carried any more, so the discard has nothing to log.
    fixture.decoder.DiscardCarried(QString());
    EXPECT_EQ(fixture.log, QStringList());
}

// The chunk's log line: a UTF-8 character cut by the end of a chunk is shown
// whole with the next chunk when that one completes it, and left out when it
// does not.
struct TDisplayStep
{
    QByteArray bytes;
    QString shown;
    // The reason is handed back to the caller through an argument; DisplayChunk does not log it.
    QString error = {};
};

struct TDisplayRow
{
    const char* name;
    int encoding = TTextCodec::ecUtf8;
    std::vector<TDisplayStep> steps;
    QStringList discarded = {};  // the warnings of DiscardCarried(" at disconnection") after the steps
};

TEST(TLinkDecoderTest, DisplayChunk)
{
    // In the row where the lead byte is not completed, the 0xC3 of the first chunk disappears
    // without a warning, and the 0xC3 at the end of the second is the one that DiscardCarried
    // names. An ASCII chunk clears the carried bytes too, so nothing is left to report there.
    // Bytes that are wrong in the middle of a chunk, unlike those cut off at its end, make the
    // whole chunk show as ISO-8859-1. Under ISO-8859-1 a last 0xC3 is already a character.
    const TDisplayRow rows[] = {
        {.name = "ASCII", .steps = {{.bytes = "H|x\r", .shown = QStringLiteral("H|x\r")}}},
        {.name = "a whole character", .steps = {{.bytes = "Jo\xC3\xA3o", .shown = QStringLiteral("Jo\u00E3o")}}},
        {.name = "a character cut in two",
         .steps = {{.bytes = "Jo\xC3", .shown = QStringLiteral("Jo")},
                   {.bytes = "\xA3o", .shown = QStringLiteral("\u00E3o")}}},
        {.name = "a three-byte character cut after its second byte",
         .steps = {{.bytes = "R|\xE2\x82", .shown = QStringLiteral("R|")},
                   {.bytes = "\xAC|", .shown = QStringLiteral("\u20AC|")}}},
        {.name = "a three-byte character cut after its first byte",
         .steps = {{.bytes = "R|\xE2", .shown = QStringLiteral("R|")},
                   {.bytes = "\x82\xAC|", .shown = QStringLiteral("\u20AC|")}}},
        {.name = "a lead byte the next chunk does not complete",
         .steps = {{.bytes = "C|\xC3", .shown = QStringLiteral("C|")},
                   {.bytes = "X\xC3", .shown = QStringLiteral("X")}},
         .discarded = {Warning("incomplete character c3 at disconnection, discarded")}},
        {.name = "an ASCII chunk forgets the carried bytes",
         .steps = {{.bytes = "C|\xC3", .shown = QStringLiteral("C|")}, {.bytes = "X", .shown = QStringLiteral("X")}}},
        {.name = "bytes that are no UTF-8",
         .steps = {{.bytes = "C|\xC3X",
                    .shown = QStringLiteral("C|\u00C3X"),
                    .error = QStringLiteral("invalid UTF-8 continuation byte 0x58 at offset 3")}}},
        {.name = "ISO-8859-1 carries nothing",
         .encoding = TTextCodec::ecLatin1,
         .steps = {{.bytes = "C|\xC3", .shown = QStringLiteral("C|\u00C3")}}},
        {.name = "UTF-16 units are shown as they are",
         .encoding = TTextCodec::ecUtf16,
         .steps = {{.bytes = "ignored", .shown = QStringLiteral("ignored")}}},
    };
    for (const TDisplayRow& row : rows) {
        SCOPED_TRACE(row.name);
        TDecoderFixture fixture;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            const TDisplayStep& step = row.steps[i];
            // DisplayChunk gets the chunk twice, as units and as bytes. Here each byte is one
            // unit, also in the UTF-16 row, where the units are what is shown.
            const QString units = Latin1(step.bytes);
            // The decoder relies on its caller for this flag: true when no byte has its top bit
            // set.
            const bool ascii = !std::any_of(step.bytes.begin(), step.bytes.end(), [](char c) { return c & 0x80; });
            QString error;
            EXPECT_EQ(fixture.decoder.DisplayChunk(row.encoding, units, ascii, step.bytes, error), step.shown);
            EXPECT_EQ(error, step.error);
        }
        // Checked for every row, so a row without expected warnings also proves that nothing was
        // left over and that no step logged anything.
        fixture.decoder.DiscardCarried(QStringLiteral(" at disconnection"));
        EXPECT_EQ(fixture.log, row.discarded);
    }
}

// A chunk's log line shows at most 4 096 of its characters, then the count
// of the others.
TEST(TLinkDecoderTest, DisplayChunkShowsTheFirst4096Characters)
{
    struct TRow
    {
        const char* name;
        int encoding = TTextCodec::ecUtf8;
        QByteArray bytes;
        QString shown;
    };
    // Exactly as many characters as are shown, so this chunk appears whole and whatever a row
    // appends to it is the excess.
    const QByteArray u4096(4096, 'u');
    // The limit applies to decoded characters, not to bytes: replacing one e by the two bytes of
    // U+00E9 and adding z makes 4098 bytes but 4097 characters, so 1 is left out. For 10 MB it is
    // 10485760 - 4096 = 10481664. A surrogate pair takes two places. With 4095 letters in front
    // the cut would fall inside the pair, so it moves back to 4095 and the count is 2.
    const TRow rows[] = {
        {.name = "4 095", .bytes = QByteArray(4095, 'a'), .shown = QString(4095, u'a')},
        {.name = "4 096", .bytes = u4096, .shown = QString(4096, u'u')},
        {.name = "4 097",
         .bytes = u4096 + "z",
         .shown = QString(4096, u'u') + QStringLiteral(u"\u2026 (1 caracteres n\u00E3o mostrados)")},
        {.name = "10 MB",
         .bytes = QByteArray(10 * 1024 * 1024, 'm'),
         .shown = QString(4096, u'm') + QStringLiteral(u"\u2026 (10481664 caracteres n\u00E3o mostrados)")},
        {.name = "4 098 bytes decoded to 4 097 characters",
         .bytes = QByteArray(4096, 'e').replace(0, 1, "\xC3\xA9") + "z",
         .shown = QStringLiteral(u"\u00E9") + QString(4095, u'e')
                  + QStringLiteral(u"\u2026 (1 caracteres n\u00E3o mostrados)")},
        {.name = "a pair of surrogates is not split",
         .bytes = QByteArray(4095, 's') + "\xF0\x9F\x98\x80",
         .shown = QString(4095, u's') + QStringLiteral(u"\u2026 (2 caracteres n\u00E3o mostrados)")},
        {.name = "ISO-8859-1",
         .encoding = TTextCodec::ecLatin1,
         .bytes = QByteArray(4097, '\xE7'),
         .shown = QString(4096, QChar(0xE7)) + QStringLiteral(u"\u2026 (1 caracteres n\u00E3o mostrados)")},
        {.name = "UTF-16 units",
         .encoding = TTextCodec::ecUtf16,
         .bytes = u4096 + "zz",
         .shown = QString(4096, u'u') + QStringLiteral(u"\u2026 (2 caracteres n\u00E3o mostrados)")},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TDecoderFixture fixture;
        const bool ascii = !std::any_of(row.bytes.begin(), row.bytes.end(), [](char c) { return c & 0x80; });
        QString error;
        const QString shown = fixture.decoder.DisplayChunk(row.encoding, Latin1(row.bytes), ascii, row.bytes, error);
        // The size is compared on its own first, since a difference in length is easier to read
        // than two long strings.
        EXPECT_EQ(shown.size(), row.shown.size());
        // EXPECT_EQ would print both strings in full. On a failure this shows just the last 60
        // characters, where the count of hidden ones stands.
        EXPECT_TRUE(shown == row.shown) << shown.right(60).toStdString();
        EXPECT_EQ(error, QString());
        EXPECT_EQ(fixture.log, QStringList());
    }
}

// Both leftovers can exist at once, and each gets a warning of its own, in a fixed order whichever
// was set first.
TEST(TLinkDecoderTest, DiscardCarriedReportsTheCarriedBytesBeforeTheOddByte)
{
    TDecoderFixture fixture;
    // Leaves the single byte 0x02 as half a UTF-16 unit.
    fixture.decoder.UnitsOf(TTextCodec::ecUtf16, "\x02", SlaveRole, tmUseFlowControl);
    QString error;
    // Two of the three bytes of a UTF-8 character are carried. Unlike a call of UnitsOf with
    // another encoding, this one leaves the odd byte in place.
    fixture.decoder.DecodeReceivedData(TTextCodec::ecUtf8, "\xE2\x82", error);
    fixture.decoder.DiscardCarried(QStringLiteral(" at disconnection"));
    // The argument of DiscardCarried goes between the bytes and the word "discarded", which is why
    // callers pass it with a leading blank.
    EXPECT_EQ(fixture.log,
              (QStringList{Warning("incomplete character e2 82 at disconnection, discarded"),
                           Warning("incomplete character 02 at disconnection, discarded")}));
    EXPECT_FALSE(fixture.decoder.HasCarried());
    // The log stays at two lines: the first discard has cleared both leftovers.
    fixture.decoder.DiscardCarried(QString());
    EXPECT_EQ(fixture.log.size(), 2);
}

// Covers a chunk that was decoded for display but whose units go no further: its error and its
// unfinished character must still be reported.
TEST(TLinkDecoderTest, DiscardUncutChunk)
{
    TDecoderFixture fixture;
    QString error;
    // This chunk has both faults. The first 0xC3 is followed by X and fills the error, while the
    // last 0xC3 is merely cut off and is carried.
    fixture.decoder.DisplayChunk(TTextCodec::ecUtf8, Latin1("C|\xC3X\xC3"), false, "C|\xC3X\xC3", error);
    fixture.decoder.DiscardUncutChunk(error);
    // The error of the chunk comes first and the carried byte second. No occasion such as " at
    // disconnection" is named here.
    EXPECT_EQ(fixture.log,
              (QStringList{Warning("invalid UTF-8 continuation byte 0x58 at offset 3"),
                           Warning("incomplete character c3, discarded")}));
    fixture.log.clear();
    // With an empty error and nothing carried, neither warning is written.
    fixture.decoder.DiscardUncutChunk(QString());
    EXPECT_EQ(fixture.log, QStringList());
}

// A whole line's units decoded: with the warning when asked, ISO-8859-1 when
// they are not in the encoding.
TEST(TLinkDecoderTest, DecodeUnits)
{
    // Each row is one complete line, so nothing waits for a later chunk.
    struct TRow
    {
        const char* name;
        int encoding;
        QString units;
        // Controls the log alone. The two rows with "C|", 0xC3 and X give the same text and differ
        // only in the warning.
        bool warn;
        QString text;
        QStringList log = {};
    };
    // For the single-byte encodings and UTF-8 each unit stands for one byte: under code page 1252
    // the unit 0x80 becomes the euro sign, U+20AC. Under UTF-16 the units are text already and
    // come back unchanged. A line that is no UTF-8 is read whole as ISO-8859-1, so its good
    // characters stay and 0xC3 turns into U+00C3.
    const TRow rows[] = {
        {.name = "ASCII in UTF-8",
         .encoding = TTextCodec::ecUtf8,
         .units = QStringLiteral("P|1"),
         .warn = true,
         .text = QStringLiteral("P|1")},
        {.name = "UTF-8",
         .encoding = TTextCodec::ecUtf8,
         .units = Latin1("P|Jo\xC3\xA3o"),
         .warn = true,
         .text = QStringLiteral("P|Jo\u00E3o")},
        {.name = "not UTF-8, warned",
         .encoding = TTextCodec::ecUtf8,
         .units = Latin1("C|\xC3X"),
         .warn = true,
         .text = QStringLiteral("C|\u00C3X"),
         .log = {Warning("invalid UTF-8 continuation byte 0x58 at offset 3")}},
        {.name = "not UTF-8, for a log line",
         .encoding = TTextCodec::ecUtf8,
         .units = Latin1("C|\xC3X"),
         .warn = false,
         .text = QStringLiteral("C|\u00C3X")},
        {.name = "ISO-8859-1",
         .encoding = TTextCodec::ecLatin1,
         .units = Latin1("C|\xE7"),
         .warn = true,
         .text = QStringLiteral("C|\u00E7")},
        {.name = "Windows-1252",
         .encoding = 1252,
         .units = Latin1("C|\x80"),
         .warn = true,
         .text = QStringLiteral("C|\u20AC")},
        {.name = "UTF-16 units are the text",
         .encoding = TTextCodec::ecUtf16,
         .units = QStringLiteral("C|\u20AC"),
         .warn = true,
         .text = QStringLiteral("C|\u20AC")},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TDecoderFixture fixture;
        EXPECT_EQ(fixture.decoder.DecodeUnits(row.encoding, row.units, row.warn), row.text);
        EXPECT_EQ(fixture.log, row.log);
    }
}

TEST(TLinkDecoderTest, Utf8SequenceLength)
{
    struct TRow
    {
        unsigned char lead;
        int length;
    };
    // The rows stand on the edges of each range of lead bytes. Continuation bytes from 0x80 to
    // 0xBF, 0xC1 and everything from 0xF5 up cannot begin a valid sequence and count as 1, so no
    // further bytes are awaited after them.
    const TRow rows[] = {
        {.lead = 0x00, .length = 1},
        {.lead = 0x7F, .length = 1},
        {.lead = 0x80, .length = 1},
        {.lead = 0xBF, .length = 1},
        {.lead = 0xC1, .length = 1},
        {.lead = 0xC2, .length = 2},
        {.lead = 0xDF, .length = 2},
        {.lead = 0xE0, .length = 3},
        {.lead = 0xEF, .length = 3},
        {.lead = 0xF0, .length = 4},
        {.lead = 0xF4, .length = 4},
        {.lead = 0xF5, .length = 1},
        {.lead = 0xFF, .length = 1},
    };
    for (const TRow& row : rows) {
        // The cast to int makes the stream print a number; an unsigned char would come out as a
        // character.
        SCOPED_TRACE(testing::Message() << "lead 0x" << std::hex << int(row.lead));
        EXPECT_EQ(TLinkDecoder::Utf8SequenceLength(row.lead), row.length);
    }
}

// The answer is true when the chunk begins with all the continuation bytes still missing from the
// carried character. What comes after them does not matter.
TEST(TLinkDecoderTest, CompletesCarry)
{
    struct TRow
    {
        const char* name;
        QByteArray carried;
        QByteArray chunk;
        bool completes;
    };
    // 0xE2 announces three bytes, so two are missing: 0x82 alone is one short, and 0x82 followed
    // by X fails at the second. A carry that is already whole, like 0xC3 0xA3, or that starts with
    // a plain letter misses nothing, and the answer is false even though a continuation byte
    // follows.
    const TRow rows[] = {
        {.name = "two bytes", .carried = "\xC3", .chunk = "\xA3o", .completes = true},
        {.name = "no continuation byte", .carried = "\xC3", .chunk = "X", .completes = false},
        {.name = "an empty chunk", .carried = "\xC3", .chunk = "", .completes = false},
        {.name = "three bytes, one short", .carried = "\xE2", .chunk = "\x82", .completes = false},
        {.name = "three bytes", .carried = "\xE2", .chunk = "\x82\xAC", .completes = true},
        {.name = "three bytes, two carried", .carried = "\xE2\x82", .chunk = "\xAC", .completes = true},
        {.name = "the second continuation missing", .carried = "\xE2", .chunk = "\x82X", .completes = false},
        {.name = "four bytes", .carried = "\xF0\x9F", .chunk = "\x98\x80", .completes = true},
        {.name = "nothing missing", .carried = "\xC3\xA3", .chunk = "\x80", .completes = false},
        {.name = "no lead byte", .carried = "A", .chunk = "\x80", .completes = false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TLinkDecoder::CompletesCarry(row.carried, row.chunk), row.completes);
    }
}

TEST(TLinkDecoderTest, ControlBytes)
{
    struct TRow
    {
        const char* name;
        QByteArray bytes;
        bool controls;
    };
    // Every byte must be EOT, ENQ, ACK or NAK, and there must be at least one. 0x03, 0x07, 0x14
    // and 0x16 are the direct neighbours of those values. EOT with a NUL is refused because under
    // UTF-16 the two bytes are one ordinary unit, 0x0004; that row gives its length, since the NUL
    // would otherwise end the bytes after the EOT.
    const TRow rows[] = {
        {.name = "nothing", .bytes = "", .controls = false},
        {.name = "EOT", .bytes = "\x04", .controls = true},
        {.name = "ENQ", .bytes = "\x05", .controls = true},
        {.name = "ACK", .bytes = "\x06", .controls = true},
        {.name = "NAK", .bytes = "\x15", .controls = true},
        {.name = "EOT ENQ", .bytes = "\x04\x05", .controls = true},
        {.name = "ETX is none", .bytes = "\x03", .controls = false},
        {.name = "0x07 is none", .bytes = "\x07", .controls = false},
        {.name = "0x14 is none", .bytes = "\x14", .controls = false},
        {.name = "0x16 is none", .bytes = "\x16", .controls = false},
        {.name = "EOT and a NUL", .bytes = QByteArray("\x04\x00", 2), .controls = false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TLinkDecoder::IsControlBytes(row.bytes), row.controls);
    }
}

}  // namespace
