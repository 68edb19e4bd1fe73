/*
 * Runs GetRecordType over a table of single lines, each with the type letter it must give or a
 * null QChar when the line is no record.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "astm/AstmRecords.h"

namespace {

struct TRecordTypeCase
{
    const char* name;
    QString line;
    QChar expected;
};

// The rows together fix these steps: blanks at the front are skipped, one frame digit from 0 to 7
// is dropped if at least three characters remain, and then a letter A to Z must stand directly
// before "|". So "12H|" loses its 1, and the 2 that follows is no type.
TEST(AstmRecordsTest, GetRecordType)
{
    // A default QChar is the null character, which no row can confuse with a letter.
    const QChar none;
    const TRecordTypeCase cases[] = {
        {"frame digit and query", QStringLiteral("2Q|1|^123"), u'Q'},
        {"query without frame digit", QStringLiteral("Q|1"), u'Q'},
        {"blanks before a framed order", QStringLiteral("  \t3O|1|x"), u'O'},
        {"frame digit 7", QStringLiteral("7L|"), u'L'},
        {"frame digit 0", QStringLiteral("0R|1"), u'R'},
        {"8 is no frame digit", QStringLiteral("8Q|1"), none},
        {"lower-case letter", QStringLiteral("q|1"), none},
        {"digit before the delimiter", QStringLiteral("1|2"), none},
        {"two characters", QStringLiteral("H|"), u'H'},
        {"frame digit without delimiter", QStringLiteral("1H"), none},
        {"digit kept under 3 characters", QStringLiteral("1|"), none},
        {"LF left from the previous frame", QStringLiteral("\n4P|1"), u'P'},
        {"trailing CR", QStringLiteral("L|1|N\r"), u'L'},
        {"two frame digits", QStringLiteral("12H|"), none},
        {"non-ASCII letter", QStringLiteral("Ä|1"), none},
        // A to Z are types: the letters at the ends and the characters beside them.
        {"first letter A", QStringLiteral("A|1"), u'A'},
        {"last letter Z", QStringLiteral("Z|1"), u'Z'},
        {"at sign before A", QStringLiteral("@|1"), none},
        {"bracket after Z", QStringLiteral("[|1"), none},
        {"letter alone", QStringLiteral("H"), none},
        {"only blanks", QStringLiteral(" \r\n "), none},
        {"empty", QString(), none},
        {"ACK alone", QString(QChar(0x06)), none},
        {"no delimiter", QStringLiteral("HEADER"), none},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share one EXPECT line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetRecordType(c.line), c.expected);
    }
}

}  // namespace
