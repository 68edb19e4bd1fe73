/*
 * Checks the answers that the ASTM dialects build for an analyzer's query, in two ways. The golden
 * tests load a fixture file and compare the whole answer line by line, while the later tests build
 * samples in code and look at single records and fields. Both get a dialect from FindDialect by
 * its key and call BuildResponse with the query lines and the samples. Record timestamps come from
 * the process-wide TWallClock, so a test that compares them must set its clock before
 * BuildResponse, and TTestClock removes it afterwards.
 */
#include <ctime>
#include <map>
#include <memory>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "TScopedTimeZone.h"
#include "astm/TAstmDialect.h"
#include "astm/TAstmDialectInfo.h"
#include "util/TString.h"
#include "util/TWallClock.h"

namespace {

using namespace Qt::StringLiterals;

const QString kAnswersDir = QStringLiteral(QUILLON_TEST_DATA_DIR "/astm/answers");

// Ten characters are taken as a date alone and get midnight as their time; any other length must
// be a full date and time. Text that does not fit gives an invalid QDateTime, which the callers
// turn into a fixture error.
QDateTime ParseDate(const QString& pText)
{
    if (pText.size() == 10) {
        return QDateTime(QDate::fromString(pText, u"yyyy-MM-dd"), QTime(0, 0));
    }
    return QDateTime::fromString(pText, u"yyyy-MM-dd HH:mm:ss");
}

// A clock that starts at pStart and moves on pStepSeconds at every reading.
TWallClock::TFunction SteppingClock(const QDateTime& pStart, int pStepSeconds)
{
    // The counter is shared so that copies of the returned function go on counting together. With
    // a step of 2, a start at 14:07:09 gives 14:07:09, 14:07:11, 14:07:13 and so on.
    auto readings = std::make_shared<int>(0);
    return [pStart, pStepSeconds, readings]() { return pStart.addSecs(qint64(pStepSeconds) * (*readings)++); };
}

// The wall clock, which the records read, is pClock while the scope lives.
class TTestClock
{
public:
    explicit TTestClock(TWallClock::TFunction pClock) { TWallClock::SetTestClock(std::move(pClock)); }
    // An empty function brings back the real clock, so a test that ends early on a failed ASSERT
    // leaves no fixed time behind.
    ~TTestClock() { TWallClock::SetTestClock({}); }
    TTestClock(const TTestClock&) = delete;
    TTestClock& operator=(const TTestClock&) = delete;
};

// One answer fixture: a text file with the sections [case] (dialect, clock,
// clockStep), [query] (the analyzer's lines), one [sample] per queried sample
// (key=value) and [answer] (the expected lines). Lines starting with "#" and
// empty lines are skipped; record lines are taken as they stand.
struct TAnswerFixture
{
    QString dialect;
    QDateTime clock;
    // Seconds added per clock reading; 0 gives every record of the answer the same time.
    int clockStep = 0;
    QStringList query;
    QList<TParamsToGetQueryResponse> samples;
    QStringList answer;
    // Empty when the file was read completely; otherwise the reason why loading stopped, and the
    // other members are then only partly filled.
    QString error;
};

// Stores one key=value line in the sample. It returns false for an unknown key or an unreadable
// date, so that a typing error in a fixture fails the test instead of leaving a default value in
// place.
bool SetSampleValue(TParamsToGetQueryResponse& pSample, const QString& pKey, const QString& pValue)
{
    // Both maps hold pointers into pSample, so they are built anew for each call and must not
    // outlive it.
    const std::map<QString, QString*> texts = {
        {QStringLiteral("sampleId"), &pSample.sampleId},
        {QStringLiteral("ped_urg"), &pSample.ped_urg},
        {QStringLiteral("cli_nom"), &pSample.cli_nom},
        {QStringLiteral("cpf_sex"), &pSample.cpf_sex},
        {QStringLiteral("med_nom"), &pSample.med_nom},
        {QStringLiteral("grp_dsc"), &pSample.grp_dsc},
    };
    const std::map<QString, QDateTime*> dates = {
        {QStringLiteral("ped_dat"), &pSample.ped_dat},
        {QStringLiteral("cpf_dta_nas"), &pSample.cpf_dta_nas},
    };
    if (const auto text = texts.find(pKey); text != texts.end()) {
        *text->second = pValue;
    } else if (const auto date = dates.find(pKey); date != dates.end()) {
        *date->second = ParseDate(pValue);
        return date->second->isValid();
    } else if (pKey == u"found") {
        pSample.protocolExists = pValue == u"true";
    } else if (pKey == u"tests") {
        // Empty parts are dropped so that "tests=" gives an empty list, not a list with one empty
        // test code.
        pSample.tests = pValue.split(u',', Qt::SkipEmptyParts);
    } else {
        return false;
    }
    return true;
}

TAnswerFixture LoadFixture(const QString& pName)
{
    TAnswerFixture fixture;
    QFile file(kAnswersDir + u'/' + pName);
    if (!file.open(QIODevice::ReadOnly)) {
        fixture.error = QStringLiteral("cannot open ") + file.fileName();
        return fixture;
    }
    QString section;
    // A newline at the end of the file yields one more, empty, element, which the loop skips.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (QString line : lines) {
        if (line.endsWith(u'\r')) {
            line.chop(1);
        }
        // This comes before the section is looked at, so a fixture cannot hold an empty line or
        // one starting with "#" in its query or answer either.
        if (line.isEmpty() || line.startsWith(u'#')) {
            continue;
        }
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2);
            // Each [sample] heading opens a new element, and the key lines after it fill that one.
            // A heading without keys still counts as a sample with default values.
            if (section == u"sample") {
                fixture.samples.append(TParamsToGetQueryResponse());
            }
            continue;
        }
        // Query and answer lines are taken whole before the search for "=", because a record may
        // contain that character itself.
        if (section == u"query") {
            fixture.query.append(line);
            continue;
        }
        if (section == u"answer") {
            fixture.answer.append(line);
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        const QString key = line.left(equals);
        const QString value = line.mid(equals + 1);
        // Rejects a line without "=" (index -1) and one with an empty key (index 0). Only the
        // first "=" separates, so a value may contain more of them.
        bool ok = equals > 0;
        if (ok && section == u"case") {
            if (key == u"dialect") {
                fixture.dialect = value;
            } else if (key == u"clock") {
                fixture.clock = ParseDate(value);
                ok = fixture.clock.isValid();
            } else if (key == u"clockStep") {
                fixture.clockStep = value.toInt(&ok);
            } else {
                ok = false;
            }
        } else if (ok && section == u"sample") {
            // The section is "sample" only after its heading has appended an element, so last()
            // has one to return.
            ok = SetSampleValue(fixture.samples.last(), key, value);
        } else {
            // Also reached by lines before the first heading and by those under a misspelled one.
            ok = false;
        }
        if (!ok) {
            fixture.error = QStringLiteral("bad line in [%1]: %2").arg(section, line);
            return fixture;
        }
    }
    return fixture;
}

class BuildResponseGoldenTest : public ::testing::TestWithParam<const char*>
{};

TEST_P(BuildResponseGoldenTest, AnswerMatchesLineForLine)
{
    const TAnswerFixture fixture = LoadFixture(QString::fromUtf8(GetParam()));
    ASSERT_TRUE(fixture.error.isEmpty()) << fixture.error.toStdString();
    // Even a query without samples is answered with a header and a terminator, so an empty
    // expectation means that the fixture lacks its [answer] section.
    ASSERT_FALSE(fixture.answer.isEmpty());
    const std::unique_ptr<TAstmDialect> dialect = FindDialect(fixture.dialect).CreateInstance();
    ASSERT_NE(dialect, nullptr) << fixture.dialect.toStdString();
    const TTestClock clock(SteppingClock(fixture.clock, fixture.clockStep));

    const QStringList answer = dialect->BuildResponse(fixture.query, fixture.samples);
    // Runs to the longer of the two lists. value() gives an empty string past the end, so a
    // missing or surplus line shows up as a difference at its own number.
    for (qsizetype i = 0; i < std::max(answer.size(), fixture.answer.size()); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(answer.value(i), fixture.answer.value(i));
    }
    // The loop cannot tell a surplus empty line from an absent one; the sizes can.
    EXPECT_EQ(answer.size(), fixture.answer.size());

    // The instance can answer again: the frame digits and lines start over.
    TWallClock::SetTestClock(SteppingClock(fixture.clock, fixture.clockStep));
    // The first answer moved the stepping clock on, so a new one, counting from zero, is needed
    // for equal timestamps.
    EXPECT_EQ(dialect->BuildResponse(fixture.query, fixture.samples), answer);
}

INSTANTIATE_TEST_SUITE_P(Answers,
                         BuildResponseGoldenTest,
                         ::testing::Values("astm2-one-sample.txt",
                                           "miura-two-tests.txt",
                                           "miura-seven-tests.txt",
                                           "astm4-one-sample.txt",
                                           "meril-one-sample.txt",
                                           "astm-two-queries.txt",
                                           "astm2-found-without-tests.txt",
                                           "miura-first-not-found.txt",
                                           "meril-first-not-found.txt",
                                           "astm-rejected-identifier.txt",
                                           "astm4-missing-values.txt",
                                           "astm2-clock-per-record.txt",
                                           "astm2-no-samples.txt",
                                           "astm-empty-message.txt",
                                           "miura-one-line-message.txt",
                                           "astm-unbalanced-quotes.txt"),
                         [](const ::testing::TestParamInfo<const char*>& pInfo) {
                             // Test names may hold only letters, digits and underscores, so the
                             // extension is cut off and hyphens are replaced:
                             // "astm2-one-sample.txt" becomes "astm2_one_sample".
                             std::string name = pInfo.param;
                             name = name.substr(0, name.find('.'));
                             for (char& c : name) {
                                 if (c == '-') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST(BuildResponseTest, EveryFixtureIsListed)
{
    // Only the number of files is compared. A new fixture needs both its name in the list above
    // and a higher count here; a renamed one fails when it is loaded.
    const QStringList files = QDir(kAnswersDir).entryList({QStringLiteral("*.txt")}, QDir::Files);
    EXPECT_EQ(files.size(), 16) << "a fixture in " << kAnswersDir.toStdString() << " is not run";
}

// Fixed values shared by the layout checks below.
const QDateTime kClock(QDate(2024, 3, 5), QTime(14, 7, 9));

// The order date is the day before kClock, so a record that took one for the other would show
// 20240305 instead of 20240304.
TParamsToGetQueryResponse FoundSample()
{
    TParamsToGetQueryResponse sample;
    sample.protocolExists = true;
    sample.sampleId = QStringLiteral("1000001");
    sample.cli_nom = QStringLiteral("MARIA SILVA");
    sample.cpf_dta_nas = QDateTime(QDate(1980, 7, 15), QTime(0, 0));
    sample.cpf_sex = QStringLiteral("F");
    sample.med_nom = QStringLiteral("JOAO");
    sample.grp_dsc = QStringLiteral("AMB");
    sample.ped_dat = QDateTime(QDate(2024, 3, 4), QTime(0, 0));
    sample.ped_urg = QStringLiteral("N");
    sample.tests = {QStringLiteral("GLU"), QStringLiteral("CREA")};
    return sample;
}

// Leaves protocolExists at its default. The layouts below expect such a sample as a bare patient
// record and an order with "Y" in field 26.
TParamsToGetQueryResponse MissingSample()
{
    TParamsToGetQueryResponse sample;
    sample.sampleId = QStringLiteral("2000002");
    return sample;
}

// Answers with a new dialect instance and a fixed clock, so calls do not influence each other. The
// default query asks for both sample numbers used above, joined by the repeat delimiter "\" in one
// field.
QStringList BuildAnswer(const QString& pKey,
                        const QList<TParamsToGetQueryResponse>& pSamples,
                        const QStringList& pQuery = {QStringLiteral("1H|\\^&|||XL|||||||P|1|"),
                                                     QStringLiteral("2Q|1|^1000001\\^2000002||ALL")})
{
    const std::unique_ptr<TAstmDialect> dialect = FindDialect(pKey).CreateInstance();
    const TTestClock clock([] { return kClock; });
    return dialect->BuildResponse(pQuery, pSamples);
}

// Which fields of a record are filled: every other field past field 1 is empty.
struct TRecordLayout
{
    // Counts field 1, the record letter with its frame digit, and the empty fields at the end.
    int fieldCount;
    // Keyed by field number counted from 1, as the records count them, not by list index.
    std::map<int, QString> filled;
};

struct TLayoutCase
{
    QString key;
    std::vector<TRecordLayout> records;
};

TEST(BuildResponseTest, RecordsFillExactlyTheirFields)
{
    const QString stamp = QStringLiteral("20240305140709");
    const QString date = QStringLiteral("20240304");
    const QString dateTime = QStringLiteral("20240304000000");
    const QString delimiters = QStringLiteral("\\^&");
    // The three headers differ in two fields only: h1 has the date alone in field 14 where the
    // others have date and time, and h3 has "QA" instead of "P" in field 12.
    const TRecordLayout h1{14, {{2, delimiters}, {5, u"XL"_s}, {12, u"P"_s}, {13, u"1"_s}, {14, u"20240305"_s}}};
    const TRecordLayout h2{14, {{2, delimiters}, {5, u"XL"_s}, {12, u"P"_s}, {13, u"1"_s}, {14, stamp}}};
    const TRecordLayout h3{14, {{2, delimiters}, {5, u"XL"_s}, {12, u"QA"_s}, {13, u"1"_s}, {14, stamp}}};
    const auto p123 = [](const QString& pName, const QString& pBirth, const QString& pPhysician) {
        return TRecordLayout{
            26,
            {{2, u"1"_s}, {5, u"1000001"_s}, {6, pName}, {8, pBirth}, {9, u"F"_s}, {14, pPhysician}, {26, u"AMB"_s}}};
    };
    // This layout carries the sample number in field 3, not 5, and is longer, with 35 fields.
    const TRecordLayout p4{35,
                           {{2, u"1"_s},
                            {3, u"1000001"_s},
                            {6, u"MARIA SILVA^"_s},
                            {8, u"19800715000000"_s},
                            {9, u"F"_s},
                            {14, u"JOAO"_s}}};
    // The patient number is 2 because the sample that was not found is the second one of the
    // answer.
    const TRecordLayout pn{2, {{2, u"2"_s}}};
    const TRecordLayout on1{26, {{2, u"1"_s}, {3, u"2000002"_s}, {7, stamp}, {26, u"Y"_s}}};
    const TRecordLayout on2{26, {{2, u"1"_s}, {3, u"2000002"_s}, {4, u"R"_s}, {7, stamp}, {26, u"Y"_s}}};
    const TRecordLayout l{3, {{2, u"1"_s}, {3, u"N"_s}}};
    // Takes the order number and the test because miura writes one order per test, numbered 1 and
    // 2, while astm2 joins both tests in a single order as "GLU^^^^CREA".
    const auto o3 = [&](const QString& pNumber, const QString& pTest) {
        return TRecordLayout{31,
                             {{2, pNumber},
                              {3, u"1000001"_s},
                              {5, pTest},
                              {6, u"R"_s},
                              {7, dateTime},
                              {12, u"N"_s},
                              {16, u"S"_s},
                              {19, u"M"_s},
                              {26, u"O"_s}}};
    };
    // In the astm order, field 3 holds the whole identifier field of the query,
    // "^1000001\^2000002", not just the number of its own sample.
    const TLayoutCase cases[] = {
        {u"astm"_s,
         {h1,
          p123(u"^MARIA SILVA"_s, u"19800715"_s, u"^JOAO"_s),
          {26,
           {{2, u"1"_s}, {3, u"^1000001\\^2000002"_s}, {5, u"GLU^^^^CREA"_s}, {7, date}, {12, u"N"_s}, {26, u"Q"_s}}},
          pn,
          on1,
          l}},
        {u"astm2"_s, {h2, p123(u"MARIA SILVA"_s, u"19800715"_s, u"JOAO"_s), o3(u"1"_s, u"GLU^^^^CREA"_s), pn, on1, l}},
        {u"miura"_s,
         {h2,
          p123(u"MARIA SILVA"_s, u"19800715000000"_s, u"JOAO"_s),
          o3(u"1"_s, u"^^^GLU"_s),
          o3(u"2"_s, u"^^^CREA"_s),
          pn,
          on2,
          l}},
        {u"astm4"_s,
         {h3,
          p4,
          {31, {{2, u"1"_s}, {3, u"1000001"_s}, {5, u"^GLU^^\\^CREA^^"_s}, {6, u"R"_s}, {7, date}}},
          pn,
          on2,
          l}},
        {u"meril"_s,
         {h2,
          p4,
          {31, {{2, u"1"_s}, {3, u"1000001^01"_s}, {5, u"GLU^^^^CREA"_s}, {6, u"R"_s}, {7, date}}},
          pn,
          on2,
          l}},
    };
    for (const auto& c : cases) {
        const QStringList answer = BuildAnswer(c.key, {FoundSample(), MissingSample()});
        // Must stop the test on a mismatch, because at() below needs a line for each layout.
        ASSERT_EQ(answer.size(), qsizetype(c.records.size())) << c.key.toStdString();
        for (size_t r = 0; r < c.records.size(); ++r) {
            SCOPED_TRACE(c.key.toStdString() + " record " + std::to_string(r + 1) + ": "
                         + answer.at(qsizetype(r)).toStdString());
            const QStringList fields = answer.at(qsizetype(r)).split(u'|');
            const TRecordLayout& layout = c.records.at(r);
            EXPECT_EQ(fields.size(), layout.fieldCount);
            // Starts at index 1, which is field 2, and so passes over the record letter. A field
            // not in the map must be empty, so a value that slips into a neighbouring field fails
            // twice.
            for (qsizetype f = 1; f < fields.size(); ++f) {
                const auto filled = layout.filled.find(int(f + 1));
                EXPECT_EQ(fields.at(f), filled == layout.filled.end() ? QString() : filled->second)
                    << "field " << f + 1;
            }
        }
    }
}

TEST(BuildResponseTest, UrgentOrderPerDialect)
{
    const struct
    {
        QString key;
        // Index into the answer: 0 is the header, 1 the patient, 2 the first order, and for miura
        // 3 is the second order.
        qsizetype orderLine;
        int field;
        QString expected;
    } cases[] = {
        {u"astm"_s, 2, 12, u"Y"_s},
        {u"astm2"_s, 2, 6, u"S"_s},
        {u"miura"_s, 2, 6, u"S"_s},
        {u"miura"_s, 3, 6, u"S"_s},
        {u"astm4"_s, 2, 6, u"R"_s},
        {u"meril"_s, 2, 6, u"R"_s},
        {u"astm2"_s, 2, 12, u"N"_s},
        {u"meril"_s, 2, 12, QString()},
    };
    // The base sample has "N", which gives "R" in field 6 for astm2 and miura, so "S" there shows
    // the urgency. For astm4 and meril field 6 stays "R" either way.
    TParamsToGetQueryResponse urgent = FoundSample();
    urgent.ped_urg = QStringLiteral("Y");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString() + " field " + std::to_string(c.field));
        const QStringList answer = BuildAnswer(c.key, {urgent});
        EXPECT_EQ(TString::GetValueFromSplit(answer.value(c.orderLine), QStringLiteral("|"), c.field), c.expected);
    }
}

TEST(BuildResponseTest, ValuesAreWrittenUnchanged)
{
    // Placeholder-like text in database values must not be expanded again.
    TParamsToGetQueryResponse sample = FoundSample();
    // If the record were filled by chained QString::arg calls, this "%2" would be taken for the
    // next placeholder and replaced by another value.
    sample.sampleId = QStringLiteral("%2");
    sample.cli_nom = QStringLiteral("%s %d %1");
    sample.med_nom = QStringLiteral("100%");
    const QStringList answer = BuildAnswer(QStringLiteral("astm2"), {sample});
    ASSERT_EQ(answer.size(), 4);
    EXPECT_EQ(answer.at(1), QStringLiteral("2P|1|||%2|%s %d %1||19800715|F|||||100%||||||||||||AMB"));
    EXPECT_TRUE(answer.at(2).startsWith(QStringLiteral("3O|1|%2||GLU^^^^CREA|R|")));
}

TEST(BuildResponseTest, InvalidDatesAreWrittenAsTheZeroDate)
{
    TParamsToGetQueryResponse sample = FoundSample();
    // A default QDateTime is invalid, as for a sample whose dates are unknown.
    sample.cpf_dta_nas = QDateTime();
    sample.ped_dat = QDateTime();
    const QStringList answer = BuildAnswer(QStringLiteral("miura"), {sample});
    ASSERT_GE(answer.size(), 3);
    EXPECT_EQ(TString::GetValueFromSplit(answer.at(1), QStringLiteral("|"), 8), QStringLiteral("18991230000000"));
    EXPECT_EQ(TString::GetValueFromSplit(answer.at(2), QStringLiteral("|"), 7), QStringLiteral("18991230000000"));
    // The struct starts with the same date, so a date never set and an invalid one are written
    // alike.
    EXPECT_EQ(TParamsToGetQueryResponse().ped_dat, QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
}

TEST(BuildResponseTest, MidnightOfADaylightSavingStartKeepsItsDate)
{
    // Brazil moved its clocks from 00:00 to 01:00 on these days, so their stored
    // midnight is no valid local time.
    const TScopedTimeZone zone("America/Sao_Paulo");
    const QDateTime birth(QDate(1985, 11, 2), QTime(0, 0));
    const QDateTime order(QDate(2018, 11, 4), QTime(0, 0));
    // With the zone's data, both midnights fall into the skipped hour and are invalid. If either
    // is valid, the case under test does not arise and the checks would prove nothing.
    if (birth.isValid() || order.isValid()) {
        GTEST_SKIP() << "the time zone data of America/Sao_Paulo is not installed";
    }
    TParamsToGetQueryResponse sample = FoundSample();
    // Unlike the empty dates of the test before, these invalid values still carry a day. It must
    // be written as stored, with the time 000000 where the dialect adds one, and not as 18991230.
    sample.cpf_dta_nas = birth;
    sample.ped_dat = order;
    const struct
    {
        QString key;
        qsizetype line;
        int field;
        QString expected;
    } cases[] = {
        {u"astm"_s, 1, 8, u"19851102"_s},
        {u"astm"_s, 2, 7, u"20181104"_s},
        {u"astm2"_s, 1, 8, u"19851102"_s},
        {u"astm2"_s, 2, 7, u"20181104000000"_s},
        {u"miura"_s, 1, 8, u"19851102000000"_s},
        {u"miura"_s, 2, 7, u"20181104000000"_s},
        {u"astm4"_s, 1, 8, u"19851102000000"_s},
        {u"astm4"_s, 2, 7, u"20181104"_s},
        {u"meril"_s, 1, 8, u"19851102000000"_s},
        {u"meril"_s, 2, 7, u"20181104"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString() + " line " + std::to_string(c.line + 1));
        const QStringList answer = BuildAnswer(c.key, {sample});
        EXPECT_EQ(TString::GetValueFromSplit(answer.value(c.line), QStringLiteral("|"), c.field), c.expected);
    }
}

TEST(BuildResponseTest, BadMessagesGiveACompleteAnswer)
{
    const struct
    {
        const char* name;
        QStringList message;
    } messages[] = {
        {"no lines", {}},
        {"header only", {QStringLiteral("1H|\\^&|||XL|||||||P|1|")}},
        {"header without fields", {QStringLiteral("H"), QStringLiteral("Q")}},
        {"blank lines", {QString(), QStringLiteral("   ")}},
        {"unbalanced quotes", {QStringLiteral("H|\"\\^&|||XL"), QStringLiteral("Q|1|\"^1000001||ALL")}},
        {"control characters", {QStringLiteral("\x01\x02H|\\^&|||XL\r\n"), QStringLiteral("\x04Q|1|^1\x03")}},
    };
    // A sample that was found but has no tests still takes two lines, a patient and an order, in
    // every dialect.
    TParamsToGetQueryResponse noTests = FoundSample();
    noTests.tests.clear();
    for (const TAstmDialectInfo& info : DIALECTS) {
        for (const auto& m : messages) {
            SCOPED_TRACE(info.key.toString().toStdString() + ": " + m.name);
            const QStringList answer =
                BuildAnswer(info.key.toString(), {MissingSample(), FoundSample(), noTests}, m.message);
            // miura writes an order for each of the two tests of FoundSample; the others put both
            // into one.
            const qsizetype orders = info.key == u"miura" ? 2 : 1;
            // Header, two lines for the missing sample, a patient and its orders for the found
            // one, two lines for the one without tests, and the terminator: 8 lines, or 9 for
            // miura. However broken the message is, the samples alone decide the count.
            ASSERT_EQ(answer.size(), 1 + 2 + (1 + orders) + 2 + 1);
            // The delimiters must be the standard ones even when the message has no usable header
            // to take them from.
            EXPECT_TRUE(answer.first().contains(QStringLiteral("H|\\^&|||")));
            // Only the end is compared, because the frame digit in front depends on the number of
            // lines.
            EXPECT_TRUE(answer.last().endsWith(QStringLiteral("L|1|N")));
        }
    }
}

TEST(BuildResponseTest, EmptyClockFallsBackToTheWallClock)
{
    const std::unique_ptr<TAstmDialect> dialect = FindDialect(QStringLiteral("astm2")).CreateInstance();
    TWallClock::SetTestClock({});
    // The date is read before and after the answer, since midnight may pass in between; either day
    // is then correct.
    const QDate before = QDate::currentDate();
    const QStringList answer = dialect->BuildResponse({}, {});
    const QDate after = QDate::currentDate();
    // Without samples, only the header and the terminator remain.
    ASSERT_EQ(answer.size(), 2);
    const QString stamp = TString::GetValueFromSplit(answer.first(), QStringLiteral("|"), 14);
    ASSERT_EQ(stamp.size(), 14);
    // The first 8 of the 14 digits are the date. The time is left out because it cannot be
    // foretold with the real clock.
    const QDate written = QDate::fromString(stamp.left(8), u"yyyyMMdd");
    EXPECT_TRUE(written == before || written == after) << stamp.toStdString();
}

}  // namespace
