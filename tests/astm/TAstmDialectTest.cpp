/*
 * Checks the building blocks that the dialects share: frame digits, header fields, priority,
 * joined tests and the reading of sample identifiers from a query. Instances come from FindDialect
 * by key, while the static helpers are called on TAstmDialect directly. CleanSampleField is tested
 * ahead of ExtractSampleId because its choice of one component explains several of the identifiers
 * expected there.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "astm/TAstmDialect.h"
#include "astm/TAstmDialectInfo.h"

namespace {

// pKey has to be a registered key: an unknown one gives a null pointer, and the tests here use the
// result without a check.
std::unique_ptr<TAstmDialect> CreateDialect(const QString& pKey)
{
    return FindDialect(pKey).CreateInstance();
}

// astm2, meril and miura put a digit before each record; astm and astm4 write the records without
// one.
TEST(TAstmDialectTest, UsesFrameNumber)
{
    const struct
    {
        QString key;
        bool expected;
    } cases[] = {
        {QStringLiteral("astm"), false},
        {QStringLiteral("astm2"), true},
        {QStringLiteral("astm4"), false},
        {QStringLiteral("meril"), true},
        {QStringLiteral("miura"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        EXPECT_EQ(CreateDialect(c.key)->UsesFrameNumber(), c.expected);
    }
}

TEST(TAstmDialectTest, AddRecordNumbersFramesModuloEight)
{
    // A new instance starts at frame digit 0; an answer starts at 1 (see the
    // seven-test fixture of the answer tests).
    const std::unique_ptr<TAstmDialect> framed = CreateDialect(QStringLiteral("miura"));
    const std::unique_ptr<TAstmDialect> plain = CreateDialect(QStringLiteral("astm4"));
    QStringList framedRecords;
    QStringList plainRecords;
    QStringList expectedFramed;
    QStringList expectedPlain;
    // Ten records are enough to pass the turn of the digit: record 7 becomes "7R|7", record 8
    // starts over as "0R|8" and record 9 is "1R|9". The plain dialect gets the same records and
    // has to leave them unchanged.
    for (int i = 0; i < 10; ++i) {
        const QString record = QStringLiteral("R|%1").arg(i);
        framed->AddRecord(framedRecords, record);
        plain->AddRecord(plainRecords, record);
        expectedFramed.append(QString::number(i % 8) + record);
        expectedPlain.append(record);
    }
    EXPECT_EQ(framedRecords, expectedFramed);
    EXPECT_EQ(plainRecords, expectedPlain);
}

// Sets the header line the way an answer does, to read the header's fields.
class TProbeDialect : public TAstmDialect
{
public:
    void SetHeaderLine(const QString& pLine) { headerLine = pLine; }
};

// Both getters read the stored header by field number, with the record type as field 1, and give
// an empty string for a field the header does not have.
TEST(TAstmDialectTest, SenderAndVersionComeFromHeaderFields5And13)
{
    // A "|" between quotes belongs to the field, so "X|L" in quotes stays one sender and keeps the
    // quotes. When the closing quote is missing, field 5 runs to the end of the line, and field 13
    // is then empty.
    const struct
    {
        const char* name;
        QString header;
        QString sender;
        QString version;
    } cases[] = {
        {"framed header", QStringLiteral("1H|\\^&|||XL|||||||P|1|"), QStringLiteral("XL"), QStringLiteral("1")},
        {"full header",
         QStringLiteral("H|\\^&|||XL-200^2.1|||||||P|LIS2-A2|20240101120000"),
         QStringLiteral("XL-200^2.1"),
         QStringLiteral("LIS2-A2")},
        {"version missing", QStringLiteral("H|\\^&|||XL|||||||P"), QStringLiteral("XL"), QString()},
        {"header cut short", QStringLiteral("H|\\^&"), QString(), QString()},
        {"empty header", QString(), QString(), QString()},
        {"quoted sender keeps its quotes",
         QStringLiteral("H|\\^&|||\"X|L\"|||||||P|1"),
         QStringLiteral("\"X|L\""),
         QStringLiteral("1")},
        {"unbalanced quote runs to the end",
         QStringLiteral("H|\\^&|||\"XL|||||||P|1"),
         QStringLiteral("\"XL|||||||P|1"),
         QString()},
    };
    // One instance serves all rows, so a short or empty header also shows that nothing is left
    // over from the header before it.
    TProbeDialect dialect;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialect.SetHeaderLine(c.header);
        EXPECT_EQ(dialect.GetSender(), c.sender);
        EXPECT_EQ(dialect.GetProtocolVersion(), c.version);
    }
}

// The comparison is exact: lower case, a leading blank or a doubled letter gives the routine "R",
// as does an empty value.
TEST(TAstmDialectTest, GetPriorityIsUrgentOnlyForExactlyY)
{
    const struct
    {
        QString urgency;
        QString expected;
    } cases[] = {
        {QStringLiteral("Y"), QStringLiteral("S")},
        {QStringLiteral("N"), QStringLiteral("R")},
        {QStringLiteral("y"), QStringLiteral("R")},
        {QStringLiteral(" Y"), QStringLiteral("R")},
        {QStringLiteral("YY"), QStringLiteral("R")},
        {QString(), QStringLiteral("R")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urgency.toStdString());
        TParamsToGetQueryResponse params;
        params.ped_urg = c.urgency;
        EXPECT_EQ(TAstmDialect::GetPriority(params), c.expected);
    }
}

// Four carets stand between two tests and none at the ends. An empty test keeps its place, which
// is why the last check starts with the separator.
TEST(TAstmDialectTest, JoinTests)
{
    EXPECT_EQ(TAstmDialect::JoinTests({}), QString());
    EXPECT_EQ(TAstmDialect::JoinTests({QStringLiteral("GLU")}), QStringLiteral("GLU"));
    EXPECT_EQ(TAstmDialect::JoinTests({QStringLiteral("GLU"), QStringLiteral("CREA"), QStringLiteral("UREA")}),
              QStringLiteral("GLU^^^^CREA^^^^UREA"));
    EXPECT_EQ(TAstmDialect::JoinTests({QString(), QStringLiteral("CREA")}), QStringLiteral("^^^^CREA"));
}

struct TTextCase
{
    const char* name;
    QString input;
    QString expected;
};

// Quotes and outer blanks are removed, then the first caret component that has 4 to 11 characters
// after trimming is taken. If none fits, the whole cleaned field comes back with its carets. In "^
// 12 ^56789" the part " 12 " is 4 characters long but trims to 2, so 56789 is chosen.
TEST(TAstmDialectTest, CleanSampleField)
{
    // The backslash is an ordinary character here: "^1000001\^2000002" is cut at the carets alone,
    // and its second component is "1000001\" with the backslash still on it.
    const TTextCase cases[] = {
        {"identifier in component 2", QStringLiteral("^00123456789^^"), QStringLiteral("00123456789")},
        {"first component of 4 to 11 characters", QStringLiteral("ABC^1234^X"), QStringLiteral("1234")},
        {"no component long enough", QStringLiteral("^^123^"), QStringLiteral("^^123^")},
        {"quotes removed", QStringLiteral("\"12345\""), QStringLiteral("12345")},
        {"twelve characters exceed the limit", QStringLiteral("^123456789012^"), QStringLiteral("^123456789012^")},
        {"component trimmed", QStringLiteral("^  1000001 ^"), QStringLiteral("1000001")},
        {"blanks do not count for the length", QStringLiteral("^ 12 ^56789"), QStringLiteral("56789")},
        {"whole field trimmed", QStringLiteral("  1000001\r"), QStringLiteral("1000001")},
        {"no caret: kept as trimmed", QStringLiteral("1000001\\2000002"), QStringLiteral("1000001\\2000002")},
        {"repeats inside a component", QStringLiteral("^1000001\\^2000002"), QStringLiteral("1000001\\")},
        {"exactly four", QStringLiteral("^ABCD"), QStringLiteral("ABCD")},
        {"exactly eleven", QStringLiteral("^12345678901"), QStringLiteral("12345678901")},
        {"unbalanced quote", QStringLiteral("\"^1000001"), QStringLiteral("1000001")},
        {"quotes only", QStringLiteral("\"\""), QString()},
        {"caret only", QStringLiteral("^"), QStringLiteral("^")},
        {"empty", QString(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TAstmDialect::CleanSampleField(c.input), c.expected);
    }
}

struct TExtractCase
{
    const char* name;
    QStringList message;
    QString expected;
};

// Identifiers come from field 3 of the Q records, are split at backslashes, trimmed, freed of
// empty parts and duplicates, and joined again by backslashes in the order they were found. Only
// when the Q records give none is field 4 of the first O record used; later O records are not
// tried.
TEST(TAstmDialectTest, ExtractSampleId)
{
    const QString header = QStringLiteral("H|\\^&|||XL|||||||P|1|");
    const QString end = QStringLiteral("L|1|N");
    // Cleaning comes before the split. "^1000001\^2000002" is first reduced to "1000001\", so the
    // second identifier is lost, while "1000001\2000002" has no caret and keeps both. With an
    // unbalanced quote, field 3 runs to the end of the line; its component "1000001||ALL" has 12
    // characters, one too many, so the whole text "^1000001||ALL" is kept.
    const TExtractCase cases[] = {
        {"one query", {header, QStringLiteral("Q|1|^1000001||ALL"), end}, QStringLiteral("1000001")},
        {"two Q records",
         {header, QStringLiteral("Q|1|^1000001||ALL"), QStringLiteral("Q|2|^2000002||ALL"), end},
         QStringLiteral("1000001\\2000002")},
        {"same identifier twice",
         {header, QStringLiteral("Q|1|^1000001||ALL"), QStringLiteral("Q|2|^1000001||ALL"), end},
         QStringLiteral("1000001")},
        {"repeats without carets",
         {header, QStringLiteral("Q|1|1000001\\2000002||ALL")},
         QStringLiteral("1000001\\2000002")},
        {"component chosen before the split",
         {header, QStringLiteral("Q|1|^1000001\\^2000002||ALL")},
         QStringLiteral("1000001")},
        {"repeats with blanks and duplicates",
         {header, QStringLiteral("Q|1| 1000001 \\\\1000001\\2000002 ")},
         QStringLiteral("1000001\\2000002")},
        {"duplicates compared case-sensitively",
         {header, QStringLiteral("Q|1|abcd\\ABCD")},
         QStringLiteral("abcd\\ABCD")},
        {"framed lines",
         {QStringLiteral("1H|\\^&"), QStringLiteral("2Q|1|^1000001||ALL"), QStringLiteral("3L|1|N")},
         QStringLiteral("1000001")},
        {"lines with blanks around", {header, QStringLiteral("\n 2Q|1|^1000001||ALL\r")}, QStringLiteral("1000001")},
        {"quoted identifier", {header, QStringLiteral("Q|1|\"^1000001\"||ALL")}, QStringLiteral("1000001")},
        {"unbalanced quote swallows the rest",
         {header, QStringLiteral("Q|1|\"^1000001||ALL")},
         QStringLiteral("^1000001||ALL")},
        {"empty Q field falls back to O",
         {header, QStringLiteral("Q|1|||ALL"), QStringLiteral("O|1||^3000003")},
         QStringLiteral("3000003")},
        {"O used only without Q identifiers",
         {header, QStringLiteral("Q|1|^1000001"), QStringLiteral("O|1||^3000003")},
         QStringLiteral("1000001")},
        {"only the first O record", {header, QStringLiteral("O|1||"), QStringLiteral("O|2||^3000003")}, QString()},
        {"framed O record", {header, QStringLiteral("2O|1|x|3000003^01")}, QStringLiteral("3000003")},
        {"Q field 3 missing", {header, QStringLiteral("Q|1")}, QString()},
        {"lower-case q is no record", {header, QStringLiteral("q|1|^1000001")}, QString()},
        {"header only", {header}, QString()},
        {"no lines", {}, QString()},
    };
    // The same table runs for a plain dialect and two framed ones, as the result must not depend
    // on whether the dialect frames its own records.
    for (const QString& key : {QStringLiteral("astm"), QStringLiteral("miura"), QStringLiteral("meril")}) {
        // One instance reads all messages in turn, so identifiers left over from an earlier
        // message would show in the rows that expect an empty result.
        const std::unique_ptr<TAstmDialect> dialect = CreateDialect(key);
        for (const auto& c : cases) {
            SCOPED_TRACE(key.toStdString() + ": " + c.name);
            EXPECT_EQ(dialect->ExtractSampleId(c.message), c.expected);
        }
    }
}

}  // namespace
