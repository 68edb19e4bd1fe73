/*
 * Checks the text helpers of TString with fixed inputs: picking the first non-empty text, deleting
 * characters, cutting one field out of a separated record, folding accents and trimming. The
 * larger tests loop over a table of named cases, and SCOPED_TRACE puts the case name into a
 * failure message. The helpers are static and the cases share no state, so rows can be added or
 * reordered freely.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "util/TString.h"

namespace {

struct TCoalesceCase
{
    const char* name;
    QStringList texts;
    // QString treats null and empty as equal in a comparison, so QString() here accepts either.
    QString expected;
};

TEST(TStringTest, CoalesceTakesTheFirstNonEmptyText)
{
    const TCoalesceCase cases[] = {
        {"empty then default", {QString(), QStringLiteral("/3050")}, QStringLiteral("/3050")},
        {"first wins", {QStringLiteral("localhost/3050"), QStringLiteral("/3050")}, QStringLiteral("localhost/3050")},
        {"a blank is a text", {QStringLiteral(" "), QStringLiteral("x")}, QStringLiteral(" ")},
        {"all empty", {QString(), QString()}, QString()},
        {"no texts", {}, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TString::Coalesce(c.texts), c.expected);
    }
}

TEST(TStringTest, RemoveCharsDeletesEveryCharacterOfTheSet)
{
    // NULs stand alone, in a run and at the end: a, NUL, b, NUL, NUL must shrink to "ab".
    const QString withNuls = QStringLiteral("a") + QChar(0) + QStringLiteral("b") + QChar(0) + QChar(0);
    EXPECT_EQ(TString::RemoveChars(withNuls, QString(QChar(0))), QStringLiteral("ab"));
    EXPECT_EQ(TString::RemoveChars(QStringLiteral("abcab"), QStringLiteral("ab")), QStringLiteral("c"));
    // The match is case-sensitive, so the set "a" leaves "ABC" whole.
    EXPECT_EQ(TString::RemoveChars(QStringLiteral("ABC"), QStringLiteral("a")), QStringLiteral("ABC"));
    EXPECT_EQ(TString::RemoveChars(QStringLiteral("ABC"), QString()), QStringLiteral("ABC"));
}

struct TSplitCase
{
    const char* name;
    QString text;
    QString separator;
    // Counted from 1. Zero, negative and too large indexes give an empty text, the same result as
    // a field that exists but is empty.
    int index;
    QString expected;
};

TEST(TStringTest, GetValueFromSplit)
{
    // Four separators close four fields: "H", "\^&" and two empty ones. The end of the text after
    // the last separator does not count as a fifth.
    const QString header = QStringLiteral("H|\\^&|||");
    // A separator between quotes does not split, so field 2 is "b|c" with its quotes and field 3
    // is d.
    const QString quoted = QStringLiteral("a|\"b|c\"|d");
    // The quote is never closed, so the second separator stays hidden and field 2 takes the rest
    // of the text.
    const QString unbalanced = QStringLiteral("a|\"b|c");
    // Only a separator of exactly one character splits. With an empty or longer one the whole text
    // is field 1 and there is no field 2.
    const TSplitCase cases[] = {
        {"header field 2", header, QStringLiteral("|"), 2, QStringLiteral("\\^&")},
        {"header field 3 empty", header, QStringLiteral("|"), 3, QString()},
        {"header field 4 empty", header, QStringLiteral("|"), 4, QString()},
        {"trailing separator opens no field", header, QStringLiteral("|"), 5, QString()},
        {"index 0", header, QStringLiteral("|"), 0, QString()},
        {"index -1", header, QStringLiteral("|"), -1, QString()},
        {"quoted field keeps quotes", quoted, QStringLiteral("|"), 2, QStringLiteral("\"b|c\"")},
        {"field after quotes", quoted, QStringLiteral("|"), 3, QStringLiteral("d")},
        {"unbalanced quote runs to the end", unbalanced, QStringLiteral("|"), 2, QStringLiteral("\"b|c")},
        {"nothing after unbalanced quote", unbalanced, QStringLiteral("|"), 3, QString()},
        {"host", QStringLiteral("localhost/3050"), QStringLiteral("/"), 1, QStringLiteral("localhost")},
        {"port", QStringLiteral("localhost/3050"), QStringLiteral("/"), 2, QStringLiteral("3050")},
        {"empty host", QStringLiteral("/3050"), QStringLiteral("/"), 1, QString()},
        {"port of empty host", QStringLiteral("/3050"), QStringLiteral("/"), 2, QStringLiteral("3050")},
        {"empty text", QString(), QStringLiteral("|"), 1, QString()},
        {"empty separator: whole text", QStringLiteral("a|b"), QString(), 1, QStringLiteral("a|b")},
        {"long separator: whole text", QStringLiteral("a||b"), QStringLiteral("||"), 1, QStringLiteral("a||b")},
        {"long separator: no field 2", QStringLiteral("a||b"), QStringLiteral("||"), 2, QString()},
        {"single separator", QStringLiteral("|"), QStringLiteral("|"), 1, QString()},
        {"last field of one char", QStringLiteral("a|b"), QStringLiteral("|"), 2, QStringLiteral("b")},
        {"frame digit record", QStringLiteral("1Q|1|^S01^^"), QStringLiteral("|"), 3, QStringLiteral("^S01^^")},
        {"quotes are flipped by every quote",
         QStringLiteral("\"a\"|\"b\""),
         QStringLiteral("|"),
         2,
         QStringLiteral("\"b\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TString::GetValueFromSplit(c.text, c.separator, c.index), c.expected);
    }
}

struct TAccentCase
{
    const char* name;
    QString text;
    // 1 deletes accented letters and 2 replaces them; the other values tried, 0 and 3, give an
    // empty text rather than the input.
    int option;
    // Used by option 2 for each accented letter and may be longer than one character. When empty,
    // the plain letter is used instead.
    QString novoChar;
    QString expected;
};

TEST(TStringTest, RetirarAcentos)
{
    // The second and fourth letters are accented, so deleting leaves "Aa", folding gives "Acai"
    // and replacing by "?" gives "A?a?".
    const QString acai = QStringLiteral(u"Açaí");
    // Folding works from a fixed set of precomposed letters. Letters outside it, such as è and ñ,
    // and a separate combining accent pass through unchanged.
    const TAccentCase cases[] = {
        {"remove", acai, 1, QString(), QStringLiteral("Aa")},
        {"replace by plain letter", acai, 2, QString(), QStringLiteral("Acai")},
        {"replace by given text", acai, 2, QStringLiteral("?"), QStringLiteral("A?a?")},
        {"replace by longer text", acai, 2, QStringLiteral("<>"), QStringLiteral("A<>a<>")},
        {"unknown option", acai, 3, QString(), QString()},
        {"option 0", acai, 0, QString(), QString()},
        {"ordinal indicators", QStringLiteral(u"Nº 5ª"), 2, QString(), QStringLiteral("No 5a")},
        {"letters outside the table", QStringLiteral(u"Müller è ñ"), 2, QString(), QStringLiteral(u"Muller è ñ")},
        {"combining accent is not folded", QStringLiteral(u"e\u0301"), 2, QString(), QStringLiteral(u"e\u0301")},
        {"whole table",
         QStringLiteral(u"àâêôûãõáéíóúçüÀÂÊÔÛÃÕÁÉÍÓÚÇÜªº"),
         2,
         QString(),
         QStringLiteral("aaeouaoaeioucuAAEOUAOAEIOUCUao")},
        {"whole table removed",
         QStringLiteral(u"xàâêôûãõáéíóúçüÀÂÊÔÛÃÕÁÉÍÓÚÇÜªºy"),
         1,
         QString(),
         QStringLiteral("xy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TString::RetirarAcentos(c.text, c.option, c.novoChar), c.expected);
    }
}

TEST(TStringTest, TrimRemovesControlCharactersAndBlanksAtBothEnds)
{
    // Everything up to U+0020 counts as blank here, so NUL, 0x02, line breaks and tab go from the
    // front, and the spaces and 0x1F from the end.
    const QString text = QChar(0) + QStringLiteral("\x02\r\n \t1H|x \x1F") + QChar(0x20);
    EXPECT_EQ(TString::Trim(text), QStringLiteral("1H|x"));
    // Blanks inside the text stay.
    EXPECT_EQ(TString::Trim(QStringLiteral(" a b ")), QStringLiteral("a b"));
    EXPECT_EQ(TString::Trim(QStringLiteral(" \r\n")), QString());
    EXPECT_EQ(TString::Trim(QString()), QString());
    // U+00A0 and other characters above U+0020 stay.
    EXPECT_EQ(TString::Trim(QStringLiteral(u"\u00A0x\u00A0")), QStringLiteral(u"\u00A0x\u00A0"));
}

}  // namespace
