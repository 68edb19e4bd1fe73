/*
 * Checks how TAnalyzer keeps its exam list and how exam texts are taken apart. Most cases are
 * table rows run through one loop, with a trace naming the row that failed. The tests build their
 * objects in memory and need no files.
 */
#include <gtest/gtest.h>

#include "ConfigPrinters.h"
#include "QtPrinters.h"
#include "config/TAnalyzer.h"

using namespace Qt::StringLiterals;

namespace {

// Leaves the description null, as the legacy text carries none.
TAnalyzerExam Exam(int pId, const QString& pAttributes)
{
    return TAnalyzerExam{pId, QString(), pAttributes};
}

TEST(TAnalyzerExamTest, GetAttributesListSplitsAtCommasAndSemicolons)
{
    // Entries are trimmed and blank ones dropped, while order, duplicates and inner spaces stay:
    // "b,a,b" gives three entries and "A B" remains one.
    const struct
    {
        const char16_t* attributes;
        QStringList expected;
    } rows[] = {
        {u" HB , ;HT;; VCM", {u"HB"_s, u"HT"_s, u"VCM"_s}},
        {u"HB, HT;VCM", {u"HB"_s, u"HT"_s, u"VCM"_s}},
        {u"", {}},
        {u" ,;\t; ", {}},
        {u"GLI", {u"GLI"_s}},
        {u"A B,\tC\r\n", {u"A B"_s, u"C"_s}},
        {u";;GLI;;", {u"GLI"_s}},
        {u"b,a,b", {u"b"_s, u"a"_s, u"b"_s}},
    };
    for (const auto& row : rows) {
        const QString attributes = QString::fromUtf16(row.attributes);
        SCOPED_TRACE(attributes.toStdString());
        EXPECT_EQ(Exam(1, attributes).GetAttributesList(), row.expected);
    }
}

TEST(TAnalyzerTest, ExamListOperations)
{
    TAnalyzer analyzer;
    EXPECT_FALSE(analyzer.HasExams());
    EXPECT_EQ(analyzer.GetExamIdsAsCsv(), QString());

    // Id 5 comes twice, so the lookup below can tell the first match from the last.
    for (const int id : {5, 0, -1, 12, 5}) {
        analyzer.AddExam(id, QStringLiteral("exam %1").arg(id), QStringLiteral("A%1;B%1").arg(id));
    }
    EXPECT_TRUE(analyzer.HasExams());
    // Stops the test here on a wrong size, because the indexes 3 and 4 used below would be out of
    // range.
    ASSERT_EQ(analyzer.exams.size(), 5);
    EXPECT_EQ(analyzer.exams.at(3), (TAnalyzerExam{12, u"exam 12"_s, u"A12;B12"_s}));
    EXPECT_EQ(analyzer.GetExamIdsAsCsv(), u"5,12,5"_s);

    // The first exam with the id wins; an unknown id gives nothing.
    analyzer.exams[4].attributes = QStringLiteral("OTHER");
    // The exam at index 4 also has id 5 but now holds OTHER, so A5 and B5 can only come from index
    // 0.
    EXPECT_EQ(analyzer.GetAttributesByExamId(5), (QStringList{u"A5"_s, u"B5"_s}));
    EXPECT_EQ(analyzer.GetAttributesByExamId(-1), (QStringList{u"A-1"_s, u"B-1"_s}));
    EXPECT_EQ(analyzer.GetAttributesByExamId(99), QStringList());

    analyzer.ClearExams();
    EXPECT_FALSE(analyzer.HasExams());
    EXPECT_EQ(analyzer.GetAttributesByExamId(5), QStringList());
}

TEST(TAnalyzerTest, GetExamIdsAsCsvKeepsOnlyPositiveIds)
{
    // Zero and negative ids are left out without leaving a stray comma, and 2147483647 is the
    // largest 32-bit id.
    const struct
    {
        QList<int> ids;
        const char16_t* expected;
    } rows[] = {
        {{5, 0, -1, 12, 5}, u"5,12,5"},
        {{0, -7}, u""},
        {{2147483647, 1}, u"2147483647,1"},
    };
    for (const auto& row : rows) {
        TAnalyzer analyzer;
        for (const int id : row.ids) {
            analyzer.AddExam(id, QString(), QString());
        }
        SCOPED_TRACE(analyzer.GetExamIdsAsCsv().toStdString());
        EXPECT_EQ(analyzer.GetExamIdsAsCsv(), QString::fromUtf16(row.expected));
    }
}

TEST(TAnalyzerTest, LoadExamsFromLegacyText)
{
    // The id is the text before "[" and must be a whole 32-bit integer, so "5]x", "9.5" and
    // 99999999999 drop their entry. Attributes end at the first "]" after it, or at the end of the
    // entry if there is none.
    const struct
    {
        const char16_t* text;
        QList<TAnalyzerExam> expected;
    } rows[] = {
        {u"12[HB,HT];15; 20[GLI", {Exam(12, u"HB,HT"_s), Exam(15, {}), Exam(20, u"GLI"_s)}},
        // Split at ";" first: "B]" has no integer id and is dropped.
        {u"7[A;B]", {Exam(7, u"A"_s)}},
        {u"", {}},
        {u"  \t ", {}},
        {u";;", {}},
        {u"x[A];3", {Exam(3, {})}},
        {u" 4 [ A , B ] ", {Exam(4, u"A , B"_s)}},
        {u"-2[Z]", {Exam(-2, u"Z"_s)}},
        {u"5]x[Y", {}},
        {u"5[Y]Z]", {Exam(5, u"Y"_s)}},
        {u"6[]", {Exam(6, {})}},
        {u"8[A]tail", {Exam(8, u"A"_s)}},
        {u"9.5[A];99999999999[B]", {}},
        {u"1[A];1[B]", {Exam(1, u"A"_s), Exam(1, u"B"_s)}},
    };
    for (const auto& row : rows) {
        const QString text = QString::fromUtf16(row.text);
        SCOPED_TRACE(text.toStdString());
        TAnalyzer analyzer;
        // This exam must be gone afterwards, even when the text yields no exams: loading replaces
        // the list and does not append to it.
        analyzer.AddExam(100, u"old"_s, u"OLD"_s);
        analyzer.LoadExamsFromLegacyText(text);
        EXPECT_EQ(analyzer.exams, row.expected);
    }
}

}  // namespace
