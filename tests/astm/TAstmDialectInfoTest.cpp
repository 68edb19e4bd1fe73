/*
 * Checks the table of ASTM dialects, the lookup of a dialect class by its key and the choice of
 * one from the lines of a message. The registry test pins order, texts and factories, while the
 * lookup and detection tests run tables of cases whose expected class is given by name. An empty
 * class name stands for the none value, which a default-made TAstmDialectClass also has. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "astm/TAstmDialect.h"
#include "astm/TAstmDialectInfo.h"

namespace {

TEST(TAstmDialectInfoTest, RegistryRowsInOrder)
{
    struct TRow
    {
        QString key;
        QString name;
        QString className;
    };
    const TRow expected[] = {
        {QStringLiteral("astm"), QStringLiteral("ASTM"), QStringLiteral("TAstmDialect")},
        {QStringLiteral("astm2"), QStringLiteral("ASTM2"), QStringLiteral("TAstm2Dialect")},
        {QStringLiteral("astm4"), QStringLiteral("ASTM4"), QStringLiteral("TAstm4Dialect")},
        {QStringLiteral("meril"), QStringLiteral("Meril"), QStringLiteral("TMerilDialect")},
        {QStringLiteral("miura"), QStringLiteral("Miura"), QStringLiteral("TMiuraDialect")},
    };
    // A fatal check, because the loop runs to the registry's size: with a sixth row there it would
    // read past the end of expected.
    ASSERT_EQ(DIALECTS.size(), std::size(expected));
    for (size_t i = 0; i < DIALECTS.size(); ++i) {
        SCOPED_TRACE(expected[i].key.toStdString());
        const TAstmDialectInfo& row = DIALECTS.at(i);
        EXPECT_EQ(row.key.toString(), expected[i].key);
        EXPECT_EQ(row.name.toString(), expected[i].name);
        EXPECT_EQ(row.dialectClass.className.toString(), expected[i].className);
        // The instance made by the row's class tells the same name.
        const std::unique_ptr<TAstmDialect> dialect = row.dialectClass.CreateInstance();
        // Stops here on null, since the next check calls through the pointer.
        ASSERT_NE(dialect, nullptr);
        // Ties the row's text to its factory: a row that names TAstm2Dialect but creates a
        // TAstm4Dialect fails here.
        EXPECT_EQ(dialect->ClassName(), expected[i].className);
    }
}

TEST(TAstmDialectInfoTest, NoneCreatesNothing)
{
    const TAstmDialectClass none;
    EXPECT_TRUE(none.IsNone());
    // The conversion to bool must be the opposite of IsNone().
    EXPECT_FALSE(none);
    EXPECT_EQ(none.CreateInstance(), nullptr);
    EXPECT_TRUE(none.className.isEmpty());
}

struct TKeyCase
{
    const char* name;
    QString key;
    QString className;  // empty: none
    // Not the same as having a class: "auto" is known and still finds none.
    bool known;
};

TEST(TAstmDialectInfoTest, FindDialectAndIsKnownDialect)
{
    // Letter case is ignored but the whole key must fit: Astm4 finds astm4, while mer and meril2
    // find nothing. The dotless i must not pass for an i, so a folding wider than that would break
    // a row.
    const TKeyCase cases[] = {
        {"astm", QStringLiteral("astm"), QStringLiteral("TAstmDialect"), true},
        {"astm2", QStringLiteral("astm2"), QStringLiteral("TAstm2Dialect"), true},
        {"mixed case astm4", QStringLiteral("Astm4"), QStringLiteral("TAstm4Dialect"), true},
        {"upper case meril", QStringLiteral("MERIL"), QStringLiteral("TMerilDialect"), true},
        {"miura", QStringLiteral("miura"), QStringLiteral("TMiuraDialect"), true},
        {"auto is no row", QStringLiteral("auto"), QString(), true},
        {"upper case auto", QStringLiteral("AUTO"), QString(), true},
        {"empty key", QString(), QString(), false},
        {"unknown key", QStringLiteral("astm3"), QString(), false},
        {"caption is no key", QStringLiteral("ASTM 2"), QString(), false},
        {"blanks are not trimmed", QStringLiteral(" astm"), QString(), false},
        {"prefix of a key", QStringLiteral("mer"), QString(), false},
        {"key with more after it", QStringLiteral("meril2"), QString(), false},
        // A hand-edited file may carry "\u0000": the key's end is not its text's.
        {"NUL after a key", QStringLiteral("astm") + QChar(u'\0'), QString(), false},
        {"dotless i folds to nothing", QStringLiteral("mer\u0131l"), QString(), false},
        {"Kelvin sign is no K", QStringLiteral("\u212Aey"), QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TAstmDialectClass found = FindDialect(c.key);
        // QString treats null and empty as equal, so the rows with QString() accept either.
        EXPECT_EQ(found.className.toString(), c.className);
        EXPECT_EQ(found.IsNone(), c.className.isEmpty());
        EXPECT_EQ(IsKnownDialect(c.key), c.known);
    }
}

struct TDetectCase
{
    const char* name;
    // Order matters: the header is looked for in the first line only.
    QStringList message;
    QString className;  // empty: none
};

TEST(TAstmDialectInfoTest, DetectLegacyDialect)
{
    // The 1 before the H is the frame number. XL is not a name the detection reacts to, so with
    // this header the query line decides.
    const QString framedXl = QStringLiteral("1H|\\^&|||XL|");
    // With a framed header the sender's name comes first: Meril, Miura200 and Miura200DA pick
    // their own classes. Otherwise the first query record decides: 2Q gives TAstm2Dialect under
    // either header, and without it 1H gives TAstm4Dialect and H gives TAstmDialect. So H, Q|1,
    // 2Q|2 ends as TAstmDialect, since Q|1 comes first. A first line that is no header gives none,
    // whatever follows.
    const TDetectCase cases[] = {
        {"meril by name",
         {QStringLiteral("1H|\\^&|||Meril|"), QStringLiteral("2Q|1|^123")},
         QStringLiteral("TMerilDialect")},
        {"meril without query", {QStringLiteral("1H|\\^&|||Meril|")}, QStringLiteral("TMerilDialect")},
        {"miura 200DA",
         {QStringLiteral("1H|\\^&|||Miura200DA|"), QStringLiteral("2Q|1|^123")},
         QStringLiteral("TMiuraDialect")},
        {"miura 200", {QStringLiteral("1H|\\^&|||Miura200|")}, QStringLiteral("TMiuraDialect")},
        {"other miura model", {QStringLiteral("1H|\\^&|||Miura300|")}, QStringLiteral("TAstm4Dialect")},
        {"name match is case-sensitive", {QStringLiteral("1H|\\^&|||MERIL|")}, QStringLiteral("TAstm4Dialect")},
        {"framed header, framed query", {framedXl, QStringLiteral("2Q|1|^123")}, QStringLiteral("TAstm2Dialect")},
        {"framed header, plain query", {framedXl, QStringLiteral("Q|1|^123")}, QStringLiteral("TAstm4Dialect")},
        {"framed header, no query", {framedXl, QStringLiteral("3L|1|N")}, QStringLiteral("TAstm4Dialect")},
        {"framed header alone", {framedXl}, QStringLiteral("TAstm4Dialect")},
        {"plain header named meril",
         {QStringLiteral("H|\\^&|||Meril|"), QStringLiteral("Q|1|^123")},
         QStringLiteral("TAstmDialect")},
        {"plain header, framed query",
         {QStringLiteral("H|\\^&|||Meril|"), QStringLiteral("2Q|1|^123")},
         QStringLiteral("TAstm2Dialect")},
        {"framed query with blanks around",
         {QStringLiteral("H|\\^&"), QStringLiteral("\n 2Q|1|^123 \r")},
         QStringLiteral("TAstm2Dialect")},
        {"query framed with another digit",
         {QStringLiteral("H|\\^&"), QStringLiteral("3Q|1|^123")},
         QStringLiteral("TAstmDialect")},
        {"only the first Q counts",
         {QStringLiteral("H|\\^&"), QStringLiteral("Q|1"), QStringLiteral("2Q|2")},
         QStringLiteral("TAstmDialect")},
        {"first Q after other records",
         {QStringLiteral("H|\\^&"), QStringLiteral("C|1"), QStringLiteral("2Q|1"), QStringLiteral("Q|2")},
         QStringLiteral("TAstm2Dialect")},
        {"first line counts for the header", {QStringLiteral("2Q|1|^123"), QStringLiteral("1H|\\^&")}, QString()},
        {"header after blanks", {QStringLiteral("  1H|\\^&|||Meril|  ")}, QStringLiteral("TMerilDialect")},
        {"patient first", {QStringLiteral("P|1"), QStringLiteral("2Q|1")}, QString()},
        {"empty first line", {QString(), QStringLiteral("2Q|1")}, QString()},
        {"no lines", {}, QString()},
        {"unbalanced quote in header", {QStringLiteral("1H|\"\\^&|||Meril|")}, QStringLiteral("TMerilDialect")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetectLegacyDialect(c.message).className.toString(), c.className);
    }
}

}  // namespace
