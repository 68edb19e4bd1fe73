/*
 * Checks the scans of TUnitScan against tables of strings whose answers are written out by hand.
 * Units builds the input: a run of one neutral unit with a few chosen positions overwritten, so
 * that a wrong answer points to one unit and its position. The tests then walk their rows, name
 * the row in the failure trace and compare what the scan returns with the expected value. No state
 * is shared between rows or tests, so rows can be added or reordered freely.
 */
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "link/TUnitScan.h"

// The scans take eight units at a time and the rest one at a time: each row
// puts its unit just inside or just outside a block edge (7, 8, 9 and 15, 16,
// 17 units) and each range limit just below, at and above it.

namespace {

// pSize units of 'x', with the units of pAt set.
QString Units(qsizetype pSize, std::vector<std::pair<qsizetype, char16_t>> pAt = {})
{
    // 'x' is 0x78: inside the text range, not below 0x18, below 0x80, and none of the units
    // ScanChunk reports. A string of it alone therefore triggers nothing, and only the units set
    // below can change a result.
    QString units(pSize, u'x');
    // Pairs are applied in order, so a position given twice keeps the later unit. Positions count
    // from 0 and must be below pSize: with 17 units the last one is 16.
    for (const auto& [at, unit] : pAt) {
        units[at] = QChar(unit);
    }
    return units;
}

// Shared by the FindOutside and FindBelow tables. The rows use designated initializers, which must
// follow the order of the members here.
struct TFindRow
{
    const char* name;
    QString units;
    // Left out by most rows, which then scan from the first unit.
    qsizetype from = 0;
    // An index from the start of the string, not from the place where the scan began. It has no
    // default of its own, and a row that omits it would silently expect 0.
    qsizetype expected;
};

// The scan returns the index of the first unit outside the range, or the string's size when there
// is none, which is why an empty string gives 0 and 17 inside units give 17. The low limit belongs
// to the range and the high one does not: 0x16 passes and 0x80 is found. Starting at 4, past the
// unit at 3, gives 12 and not 8.
TEST(TUnitScanTest, FindOutsideTextRange)
{
    // The range [0x16, 0x80) of the line cutter: 'x' lies inside.
    const TFindRow rows[] = {
        {.name = "empty", .units = QString(), .expected = 0},
        {.name = "7 inside", .units = Units(7), .expected = 7},
        {.name = "8 inside", .units = Units(8), .expected = 8},
        {.name = "9 inside", .units = Units(9), .expected = 9},
        {.name = "15 inside", .units = Units(15), .expected = 15},
        {.name = "16 inside", .units = Units(16), .expected = 16},
        {.name = "17 inside", .units = Units(17), .expected = 17},
        {.name = "control at 0", .units = Units(17, {{0, 0x05}}), .expected = 0},
        {.name = "control at 7", .units = Units(17, {{7, 0x05}}), .expected = 7},
        {.name = "control at 8", .units = Units(17, {{8, 0x05}}), .expected = 8},
        {.name = "control at 15", .units = Units(17, {{15, 0x05}}), .expected = 15},
        {.name = "control at 16", .units = Units(17, {{16, 0x05}}), .expected = 16},
        {.name = "control at 6 of 7", .units = Units(7, {{6, 0x05}}), .expected = 6},
        {.name = "0x15 is below", .units = Units(9, {{7, 0x15}}), .expected = 7},
        {.name = "0x16 is inside", .units = Units(9, {{7, 0x16}}), .expected = 9},
        {.name = "0x7F is inside", .units = Units(17, {{8, 0x7F}}), .expected = 17},
        {.name = "0x80 is above", .units = Units(17, {{8, 0x80}}), .expected = 8},
        {.name = "0x80 in the tail", .units = Units(17, {{16, 0x80}}), .expected = 16},
        {.name = "0xFFFF is above", .units = Units(16, {{15, 0xFFFF}}), .expected = 15},
        {.name = "0x0000 is below", .units = Units(16, {{9, 0x0000}}), .expected = 9},
        {.name = "the first of two", .units = Units(17, {{3, 0x02}, {12, 0x0D}}), .expected = 3},
        {.name = "from past the first", .units = Units(17, {{3, 0x02}, {12, 0x0D}}), .from = 4, .expected = 12},
        {.name = "from the last unit", .units = Units(17, {{16, 0x0D}}), .from = 16, .expected = 16},
        {.name = "from the end", .units = Units(17, {{3, 0x0D}}), .from = 17, .expected = 17},
    };
    for (const TFindRow& row : rows) {
        // Adds the row's name to a failure message. It lasts for one pass of the loop, and since
        // EXPECT_EQ does not stop the test, the remaining rows still run.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TUnitScan::FindOutside(row.units, row.from, 0x16, 0x80), row.expected);
    }
}

// 0x10000 does not fit in 16 bits. Cut down to a unit's width it would become 0, and no unit could
// lie inside the range. The sixteen 'x' before the last unit must pass under this limit as well as
// the 0xFFFF itself.
TEST(TUnitScanTest, FindOutsideAnUpperLimitOfTheWholeRange)
{
    // pHigh may be 0x10000: then only units below pLow lie outside.
    EXPECT_EQ(TUnitScan::FindOutside(Units(17, {{16, 0xFFFF}}), 0, 0x16, 0x10000), 17);
    EXPECT_EQ(TUnitScan::FindOutside(Units(17, {{16, 0x15}}), 0, 0x16, 0x10000), 16);
}

// Same result convention as FindOutside, with a low limit only. The row with 0xFFFF and 0x80 needs
// an unsigned comparison: read as signed 16 bits, 0xFFFF is -1 and would be found at 3 instead of
// giving 16.
TEST(TUnitScanTest, FindBelow)
{
    // The framer's limit: ETX, ETB and STX are all below 0x18.
    const TFindRow rows[] = {
        {.name = "none of 8", .units = Units(8), .expected = 8},
        {.name = "none of 16", .units = Units(16, {{3, 0xFFFF}, {12, 0x80}}), .expected = 16},
        {.name = "0x17 at 7", .units = Units(9, {{7, 0x17}}), .expected = 7},
        {.name = "0x17 at 8", .units = Units(9, {{8, 0x17}}), .expected = 8},
        {.name = "0x18 is not below", .units = Units(9, {{7, 0x18}}), .expected = 9},
        {.name = "0x17 at 15", .units = Units(17, {{15, 0x17}}), .expected = 15},
        {.name = "0x17 at 16", .units = Units(17, {{16, 0x17}}), .expected = 16},
        {.name = "from past one", .units = Units(17, {{2, 0x03}, {15, 0x03}}), .from = 3, .expected = 15},
    };
    for (const TFindRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TUnitScan::FindBelow(row.units, row.from, 0x18), row.expected);
    }
}

// An empty string counts as all below, since no unit breaks the limit. The 0x100 row has a low
// byte of zero, so a scan that looked at low bytes alone would wrongly accept it.
TEST(TUnitScanTest, AllBelow)
{
    struct TRow
    {
        const char* name;
        QString units;
        bool expected;
    };
    const TRow rows[] = {
        {.name = "empty", .units = QString(), .expected = true},
        {.name = "7 of 0x7F", .units = QString(7, QChar(0x7F)), .expected = true},
        {.name = "0x80 at 6 of 7", .units = Units(7, {{6, 0x80}}), .expected = false},
        {.name = "0x80 at 7", .units = Units(9, {{7, 0x80}}), .expected = false},
        {.name = "0x80 at 8", .units = Units(9, {{8, 0x80}}), .expected = false},
        {.name = "0x7F at 8", .units = Units(9, {{8, 0x7F}}), .expected = true},
        {.name = "0x80 at 15", .units = Units(17, {{15, 0x80}}), .expected = false},
        {.name = "0x80 at 16", .units = Units(17, {{16, 0x80}}), .expected = false},
        {.name = "0x100 at 16", .units = Units(17, {{16, 0x100}}), .expected = false},
        {.name = "NUL is below", .units = Units(16, {{8, 0x00}}), .expected = true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TUnitScan::AllBelow(row.units, 0x80), row.expected);
    }
}

// The sum keeps its low eight bits. Seven 'A' give 7 * 0x41 = 0x1C7, so 0xC7. 0xFFFF is -1 modulo
// 256, so seven of them give 0x100 - 7 = 0xF9. Wrapping at 16 bits is harmless because 65536 is a
// multiple of 256.
TEST(TUnitScanTest, SumModulo256)
{
    struct TRow
    {
        const char* name;
        QString units;
        unsigned expected;
    };
    const TRow rows[] = {
        {.name = "empty", .units = QString(), .expected = 0},
        {.name = "a frame's body", .units = QStringLiteral("1H|x\r\x03"), .expected = 0x7D},
        {.name = "7 of A", .units = QString(7, u'A'), .expected = 0xC7},
        {.name = "8 of A", .units = QString(8, u'A'), .expected = 0x08},
        {.name = "9 of A", .units = QString(9, u'A'), .expected = 0x49},
        {.name = "15 of A", .units = QString(15, u'A'), .expected = 0xCF},
        {.name = "16 of A", .units = QString(16, u'A'), .expected = 0x10},
        {.name = "17 of A", .units = QString(17, u'A'), .expected = 0x51},
        // Lanes of 16 bits wrap; the sum modulo 256 must not notice.
        {.name = "7 of U+FFFF", .units = QString(7, QChar(0xFFFF)), .expected = 0xF9},
        {.name = "8 of U+FFFF", .units = QString(8, QChar(0xFFFF)), .expected = 0xF8},
        {.name = "9 of U+FFFF", .units = QString(9, QChar(0xFFFF)), .expected = 0xF7},
        {.name = "15 of U+FFFF", .units = QString(15, QChar(0xFFFF)), .expected = 0xF1},
        {.name = "16 of U+FFFF", .units = QString(16, QChar(0xFFFF)), .expected = 0xF0},
        {.name = "17 of U+FFFF", .units = QString(17, QChar(0xFFFF)), .expected = 0xEF},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TUnitScan::SumModulo256(row.units), row.expected);
    }
}

// The defaults describe plain text, so a row names only the facts in which its string differs.
struct TFactsRow
{
    const char* name;
    QString units = {};
    // Index of the EOT in the first EOT ENQ pair. -1 means no pair, because 0 is a valid position.
    qsizetype eotEnq = -1;
    bool stx = false;
    bool cr = false;
    // Set by EOT, ENQ and NAK in these rows, but not by STX, CR, NUL or ACK.
    bool control = false;
    bool ascii = true;
    // Separate from ascii: a NUL leaves ascii true.
    bool nul = false;
};

// The pair must be adjacent and in order, so a scan working in blocks has to carry an EOT at 7
// over to an ENQ at 8. A lone or reversed EOT or ENQ still sets control while eotEnq stays -1. The
// last row mixes the facts to show that finding one does not hide another, even with the 0xE7
// after the pair.
TEST(TUnitScanTest, ScanChunk)
{
    const TFactsRow rows[] = {
        {.name = "empty"},
        {.name = "plain text of 17", .units = Units(17)},
        {.name = "EOT ENQ alone", .units = QStringLiteral("\x04\x05"), .eotEnq = 0, .control = true},
        {.name = "EOT ENQ at 6 and 7", .units = Units(16, {{6, 0x04}, {7, 0x05}}), .eotEnq = 6, .control = true},
        {.name = "EOT ENQ across the first block edge",
         .units = Units(16, {{7, 0x04}, {8, 0x05}}),
         .eotEnq = 7,
         .control = true},
        {.name = "EOT ENQ at 8 and 9", .units = Units(16, {{8, 0x04}, {9, 0x05}}), .eotEnq = 8, .control = true},
        {.name = "EOT ENQ across the second block edge",
         .units = Units(17, {{15, 0x04}, {16, 0x05}}),
         .eotEnq = 15,
         .control = true},
        {.name = "EOT ENQ at 16 and 17, in the tail",
         .units = Units(18, {{16, 0x04}, {17, 0x05}}),
         .eotEnq = 16,
         .control = true},
        {.name = "ENQ first has no EOT before it", .units = Units(9, {{0, 0x05}}), .control = true},
        {.name = "ENQ then EOT is no sequence", .units = Units(9, {{7, 0x05}, {8, 0x04}}), .control = true},
        {.name = "EOT, text, ENQ is no sequence", .units = Units(17, {{7, 0x04}, {9, 0x05}}), .control = true},
        {.name = "the first of two sequences",
         .units = Units(24, {{3, 0x04}, {4, 0x05}, {18, 0x04}, {19, 0x05}}),
         .eotEnq = 3,
         .control = true},
        {.name = "a second ENQ in the block after a sequence",
         .units = Units(16, {{1, 0x04}, {2, 0x05}, {5, 0x05}}),
         .eotEnq = 1,
         .control = true},
        {.name = "ACK is no control", .units = Units(17, {{8, 0x06}})},
        {.name = "NAK is a control", .units = Units(17, {{8, 0x15}}), .control = true},
        {.name = "0x16 is text", .units = Units(17, {{8, 0x16}})},
        {.name = "EOT in the tail", .units = Units(17, {{16, 0x04}}), .control = true},
        {.name = "STX at 7", .units = Units(9, {{7, 0x02}}), .stx = true},
        {.name = "STX at 8", .units = Units(9, {{8, 0x02}}), .stx = true},
        {.name = "CR at 15", .units = Units(17, {{15, 0x0D}}), .cr = true},
        {.name = "CR at 16", .units = Units(17, {{16, 0x0D}}), .cr = true},
        {.name = "NUL at 7", .units = Units(9, {{7, 0x00}}), .nul = true},
        {.name = "NUL at 8", .units = Units(9, {{8, 0x00}}), .nul = true},
        {.name = "NUL at 16", .units = Units(17, {{16, 0x00}}), .nul = true},
        {.name = "0x7F is ASCII", .units = Units(17, {{7, 0x7F}, {16, 0x7F}})},
        {.name = "0x80 at 7", .units = Units(9, {{7, 0x80}}), .ascii = false},
        {.name = "0x80 at 8", .units = Units(9, {{8, 0x80}}), .ascii = false},
        {.name = "0x80 at 16", .units = Units(17, {{16, 0x80}}), .ascii = false},
        {.name = "0x100 in a block", .units = Units(9, {{2, 0x100}}), .ascii = false},
        {.name = "everything at once",
         .units = Units(17, {{0, 0x02}, {5, 0x0D}, {8, 0x04}, {9, 0x05}, {10, 0x00}, {16, 0xE7}}),
         .eotEnq = 8,
         .stx = true,
         .cr = true,
         .control = true,
         .ascii = false,
         .nul = true},
    };
    for (const TFactsRow& row : rows) {
        SCOPED_TRACE(row.name);
        // One call yields the whole set of facts, and each is compared on its own so that a
        // failure names the fact that is wrong.
        const TUnitScan::TChunkFacts facts = TUnitScan::ScanChunk(row.units);
        EXPECT_EQ(facts.eotEnq, row.eotEnq);
        EXPECT_EQ(facts.stx, row.stx);
        EXPECT_EQ(facts.cr, row.cr);
        EXPECT_EQ(facts.control, row.control);
        EXPECT_EQ(facts.ascii, row.ascii);
        EXPECT_EQ(facts.nul, row.nul);
    }
}

}  // namespace
