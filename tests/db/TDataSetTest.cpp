/*
 * Runs an in-memory dataset through row editing, cursor movement, refusal of bad values, change
 * tracking and conversion between field types. Four tests share a small active table built by one
 * helper and filled by another, which appends and posts one row at a time. The table-driven tests
 * loop over cases and build whatever dataset they need inside the loop. Field definitions come
 * first, then CreateDataSet, and only then can rows be appended; the last test checks both ends of
 * that order.
 */
#include <QDate>
#include <QDateTime>
#include <QTime>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "TScopedTimeZone.h"
#include "db/EDataSetError.h"
#include "db/TDataSet.h"
#include "db/TMyCDS.h"

namespace {

// The table is returned active and empty. Tests address its fields by position, so APA_COD must
// stay at index 0 and APA_DSC at index 1. The refusal test also relies on the first being required
// and the second holding at most ten characters.
TDataSet Analyzers()
{
    TDataSet cds;
    cds.SetFieldDefs({
        {QStringLiteral("APA_COD"), ftInteger, 0, true},
        {QStringLiteral("APA_DSC"), ftString, 10, false},
    });
    cds.CreateDataSet();
    return cds;
}

// Leaves the cursor on the row it has just posted. A text of more than ten characters makes
// SetFieldValue throw, so Post is not reached.
void AddRow(TDataSet& pCds, int pCode, const QString& pText)
{
    pCds.Append();
    pCds.SetFieldValue(0, pCode);
    pCds.SetFieldValue(1, pText);
    pCds.Post();
}

TEST(TDataSet, AppendPostCancelAndNavigation)
{
    TDataSet cds = Analyzers();
    EXPECT_TRUE(cds.IsEmpty());
    // An empty dataset is at its end from the start, so a loop on Eof runs zero times.
    EXPECT_TRUE(cds.Eof());
    AddRow(cds, 1, QStringLiteral("um"));
    AddRow(cds, 2, QStringLiteral("dois"));
    // RecNo counts from 1, and appending moves it to the new row.
    EXPECT_EQ(cds.RecNo(), 2);

    cds.Append();
    cds.SetFieldValue(0, 3);
    // Cancel must do two things: discard the unposted third row and put the cursor back on record
    // 2, where it stood before Append.
    cds.Cancel();
    EXPECT_EQ(cds.RecordCount(), 2);
    EXPECT_EQ(cds.RecNo(), 2);

    cds.First();
    QStringList seen;
    while (!cds.Eof()) {
        // The name is given in lower case although the field is defined as APA_DSC: lookup ignores
        // case.
        seen.append(cds.FieldByName(u"apa_dsc").AsString());
        cds.Next();
    }
    EXPECT_EQ(seen, QStringList({QStringLiteral("um"), QStringLiteral("dois")}));
    // The Next that raises Eof does not step past the data; the cursor stays on the last row.
    EXPECT_EQ(cds.RecNo(), 2);
}

TEST(TDataSet, RefusedRowsLeaveTheDatasetAsItWas)
{
    TDataSet cds = Analyzers();
    cds.Append();
    EXPECT_THROW(cds.Post(), EDataSetError);  // APA_COD is required
    // The text has eleven characters, one more than the field takes. It is refused as soon as it
    // is set, not at Post.
    EXPECT_THROW(cds.SetFieldValue(1, QStringLiteral("onze letras")), EDataSetError);
    EXPECT_THROW(cds.SetFieldValue(0, QStringLiteral("x")), EDataSetError);
    // The value is above 2147483647, the largest 32-bit integer, and must throw instead of
    // wrapping round.
    EXPECT_THROW(cds.SetFieldValue(0, 3000000000LL), EDataSetError);
    cds.Cancel();
    EXPECT_TRUE(cds.IsEmpty());
    // A row that was cancelled before it was posted must not count as a pending change.
    EXPECT_EQ(cds.ChangeCount(), 0);
    EXPECT_THROW(cds.FieldByName(u"nao_existe"), EDataSetError);
}

TEST(TDataSet, PendingChangesAndSetRowsToUnmodified)
{
    TDataSet cds = Analyzers();
    AddRow(cds, 1, QStringLiteral("um"));
    AddRow(cds, 2, QStringLiteral("dois"));
    AddRow(cds, 3, QStringLiteral("três"));
    EXPECT_EQ(cds.ChangeCount(), 3);

    // The cursor is placed on the middle row so that a reset which walks the rows without
    // restoring the position would be noticed below.
    cds.SetRecNo(2);
    TMyCDS::SetRowsToUnmodified(cds);
    EXPECT_EQ(cds.ChangeCount(), 0);
    EXPECT_EQ(cds.RecNo(), 2);
    // If the reset disables controls while it works, it has to enable them again before it
    // returns.
    EXPECT_FALSE(cds.ControlsDisabled());

    cds.Edit();
    cds.SetFieldValue(1, QStringLiteral("DOIS"));
    cds.Post();
    // The reset made this row count as an existing one, so the edit marks it modified; without the
    // reset it would still be a new row.
    EXPECT_EQ(cds.UpdateStatus(), TDataSet::usModified);
    cds.First();
    cds.Delete();
    // One edited row and one deleted row make two changes. The deletion counts because the reset
    // had already turned that row into an unmodified one.
    EXPECT_EQ(cds.ChangeCount(), 2);
    // Deleting the first row moves the cursor to the row that followed it, the one just edited.
    EXPECT_EQ(cds.FieldByName(u"APA_DSC").AsString(), QStringLiteral("DOIS"));

    // This has to clear the recorded deletion as well, although the deleted row is no longer among
    // the rows that can be visited.
    TMyCDS::SetRowsToUnmodified(cds);
    EXPECT_EQ(cds.ChangeCount(), 0);

    // Emptying drops the rows outright and records no deletions, so nothing is left pending.
    cds.EmptyDataSet();
    EXPECT_TRUE(cds.IsEmpty());
    EXPECT_EQ(cds.ChangeCount(), 0);
}

TEST(TDataSet, CopyFieldsMakesEveryTextFieldOneKindOfString)
{
    TDataSet source;
    source.SetFieldDefs({
        {QStringLiteral("NOME"), ftWideString, 40, true},
        {QStringLiteral("SIGLA"), ftString, 5, false},
        {QStringLiteral("DATA"), ftDateTime, 0, false},
    });
    // Each case pairs the flag with the type that both text fields must get. With false the wide
    // NOME becomes ftString; with true the plain SIGLA becomes ftWideString.
    const struct
    {
        bool useWideString;
        TFieldType textType;
    } cases[] = {{false, ftString}, {true, ftWideString}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.useWideString);
        TDataSet target;
        // This older definition must be gone afterwards: CopyFields replaces the target's
        // definitions and does not add to them.
        target.AddFieldDef({QStringLiteral("VELHO"), ftInteger, 0, false});
        TMyCDS::CopyFields(source, target, c.useWideString);
        const QList<TFieldDef> expected = {
            {QStringLiteral("NOME"), c.textType, 40, true},
            {QStringLiteral("SIGLA"), c.textType, 5, false},
            {QStringLiteral("DATA"), ftDateTime, 0, false},
        };
        // The whole list is compared, so order, sizes and required flags must survive the copy,
        // and the date field must keep its type.
        EXPECT_EQ(target.FieldDefs(), expected);
    }
}

TEST(TDataSet, ConvertForFieldDecidesWhatFits)
{
    struct TCase
    {
        const char* name;
        TFieldDef field;
        QVariant value;
        // When this is false the conversion must throw and the stored value is not looked at.
        bool fits;
        QVariant stored;
    };
    // The numeric cases sit at the edges of each type: 32767 fits a smallint and 32768 does not,
    // -2147483649 is one below the integer range, and 1e19 exceeds the 64-bit maximum of about
    // 9.22e18. Text is trimmed before it is read as a number, but must be numeric throughout. The
    // null case uses a required field on purpose: conversion lets null through, and Post is what
    // refuses it.
    const TCase cases[] = {
        {"text within size",
         {QStringLiteral("F"), ftString, 3, false},
         QStringLiteral("abc"),
         true,
         QStringLiteral("abc")},
        {"text over size", {QStringLiteral("F"), ftString, 3, false}, QStringLiteral("abcd"), false, {}},
        {"number as text", {QStringLiteral("F"), ftString, 3, false}, 42, true, QStringLiteral("42")},
        {"smallint max", {QStringLiteral("F"), ftSmallint, 0, false}, 32767, true, QVariant(32767LL)},
        {"smallint over", {QStringLiteral("F"), ftSmallint, 0, false}, 32768, false, {}},
        {"integer under", {QStringLiteral("F"), ftInteger, 0, false}, -2147483649LL, false, {}},
        {"integer from text", {QStringLiteral("F"), ftInteger, 0, false}, QStringLiteral(" 17 "), true, QVariant(17LL)},
        {"integer from bad text", {QStringLiteral("F"), ftInteger, 0, false}, QStringLiteral("17a"), false, {}},
        {"largeint from huge double", {QStringLiteral("F"), ftLargeint, 0, false}, 1e19, false, {}},
        {"date from text",
         {QStringLiteral("F"), ftDate, 0, false},
         QStringLiteral("31/12/2025"),
         true,
         QDate(2025, 12, 31)},
        {"date from bad text", {QStringLiteral("F"), ftDate, 0, false}, QStringLiteral("31/02/2025"), false, {}},
        {"float from comma text", {QStringLiteral("F"), ftFloat, 0, false}, QStringLiteral("1,5"), true, QVariant(1.5)},
        {"null fits anything", {QStringLiteral("F"), ftInteger, 0, true}, QVariant(), true, QVariant()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fits) {
            EXPECT_EQ(TDataSet::ConvertForField(c.field, c.value), c.stored);
        } else {
            EXPECT_THROW(TDataSet::ConvertForField(c.field, c.value), EDataSetError);
        }
    }
}

TEST(TDataSet, DatesAreWallClockValuesThatNoZoneShifts)
{
    // The zone's 1914 change of offset and the daylight-saving gap of
    // 2018-11-04 (clocks from 00:00 to 01:00) must not touch stored values.
    const TScopedTimeZone zone("America/Sao_Paulo");
    struct TCase
    {
        const char* name;
        TFieldType type;
        QVariant value;
        QDate date;
        QTime time;
        // Days are counted from 1899-12-30 as day 0, with the fraction as time of day:
        // 43408.020833333336 is 2018-11-04 plus 30/1440 of a day, or 00:30. For negative values
        // the whole part picks the date and the fraction still counts forward, so -1.25 is 29
        // December at 06:00, not 28 December at 18:00.
        double days;
        // Midnight is left out of a date-time's text, a time field shows no date, and milliseconds
        // are cut, not rounded: 23:59:59.999 reads 23:59:59.
        QString text;
    };
    const TCase cases[] = {
        {"date", ftDate, QDate(2026, 3, 10), QDate(2026, 3, 10), QTime(0, 0), 46091.0, QStringLiteral("10/03/2026")},
        {"day number", ftDateTime, 46091.0, QDate(2026, 3, 10), QTime(0, 0), 46091.0, QStringLiteral("10/03/2026")},
        {"day number and a half",
         ftDateTime,
         46091.5,
         QDate(2026, 3, 10),
         QTime(12, 0),
         46091.5,
         QStringLiteral("10/03/2026 12:00:00")},
        {"last millisecond of a day",
         ftDateTime,
         46090.999999988424,
         QDate(2026, 3, 9),
         QTime(23, 59, 59, 999),
         46090.999999988424,
         QStringLiteral("09/03/2026 23:59:59")},
        {"time stamp in the gap",
         ftDateTime,
         QDateTime(QDate(2018, 11, 4), QTime(0, 30), Qt::UTC),
         QDate(2018, 11, 4),
         QTime(0, 30),
         43408.020833333336,
         QStringLiteral("04/11/2018 00:30:00")},
        {"local time in the gap",
         ftDateTime,
         QDateTime(QDate(2018, 11, 4), QTime(0, 30)),
         QDate(2018, 11, 4),
         QTime(0, 30),
         43408.020833333336,
         QStringLiteral("04/11/2018 00:30:00")},
        {"text in the gap",
         ftDateTime,
         QStringLiteral("04/11/2018 00:30"),
         QDate(2018, 11, 4),
         QTime(0, 30),
         43408.020833333336,
         QStringLiteral("04/11/2018 00:30:00")},
        {"ISO text in the gap",
         ftDateTime,
         QStringLiteral("2018-11-04T00:30:00"),
         QDate(2018, 11, 4),
         QTime(0, 30),
         43408.020833333336,
         QStringLiteral("04/11/2018 00:30:00")},
        {"midnight of the gap as a date",
         ftDate,
         QStringLiteral("04/11/2018"),
         QDate(2018, 11, 4),
         QTime(0, 0),
         43408.0,
         QStringLiteral("04/11/2018")},
        {"time",
         ftTime,
         QTime(8, 15, 30, 250),
         QDate(1899, 12, 30),
         QTime(8, 15, 30, 250),
         0.34410011574074073,
         QStringLiteral("08:15:30")},
        {"zero", ftDateTime, 0.0, QDate(1899, 12, 30), QTime(0, 0), 0.0, QStringLiteral("30/12/1899")},
        {"morning of the zero date",
         ftDateTime,
         0.25,
         QDate(1899, 12, 30),
         QTime(6, 0),
         0.25,
         QStringLiteral("30/12/1899 06:00:00")},
        // Before the zero date the fraction is still the time of day.
        {"morning of the day before",
         ftDateTime,
         -1.25,
         QDate(1899, 12, 29),
         QTime(6, 0),
         -1.25,
         QStringLiteral("29/12/1899 06:00:00")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TDataSet cds;
        cds.SetFieldDefs({{QStringLiteral("F"), c.type, 0, false}});
        cds.CreateDataSet();
        cds.Append();
        cds.SetFieldValue(0, c.value);
        cds.Post();
        // Reading starts only after Post, so the checks see the value as the row holds it.
        const TField field = cds.Fields(0);
        EXPECT_EQ(field.AsDateTime().date(), c.date);
        EXPECT_EQ(field.AsDateTime().time(), c.time);
        // The comparison is exact, without tolerance: the day number must come back as the very
        // same double.
        EXPECT_EQ(field.AsFloat(), c.days);
        EXPECT_EQ(field.AsString(), c.text);
    }
}

TEST(TDataSet, ClosingKeepsDefinitionsAndDropsRows)
{
    TDataSet cds = Analyzers();
    AddRow(cds, 1, QStringLiteral("um"));
    cds.Close();
    EXPECT_FALSE(cds.Active());
    EXPECT_EQ(cds.FieldCount(), 2);
    EXPECT_TRUE(cds.IsEmpty());
    // A closed dataset still knows its fields but takes no rows until it is created again.
    EXPECT_THROW(cds.Append(), EDataSetError);
    TDataSet noFields;
    EXPECT_THROW(noFields.CreateDataSet(), EDataSetError);
}

}  // namespace
