/*
 * Follows a result to disk through TResultFile: its lines give a sample id, the id a base name,
 * FirstFreeName a counter for that name, and Save writes the bytes, moving the counter on while
 * names are taken. The tests ahead of the fixture are tables of input and expected output. From
 * TResultFileSaveTest on, each test has a temporary folder of its own and can swap the link, the
 * rename and the folder flush for plain functions that fail on demand. Those seams outlive a test,
 * so TearDown puts the defaults back.
 */
#include <cerrno>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "ResultsTestSupport.h"
#include "query/TResultFile.h"

// The naming rules, the content and the exclusive write of result files, on
// real files in a temporary folder.

namespace {

using namespace Qt::Literals::StringLiterals;
using resultstest::FixedClock;
using resultstest::kStamp;
using resultstest::ReadFile;
using resultstest::TFixedClockScope;

TEST(TResultFileTest, TimeStampEndsWithTheMonthAgain)
{
    // The last two digits are the month, not the seconds: 14:07:00 on 15 March gives 140703, and
    // 00:59:59 on 1 December gives 005912. The seconds (0 and 59) differ from the month in both
    // rows, so a stamp ending in seconds would fail here.
    EXPECT_EQ(TResultFile::TimeStamp(QDateTime(QDate(2024, 3, 15), QTime(14, 7, 0))),
              QStringLiteral("20240315-140703"));
    EXPECT_EQ(TResultFile::TimeStamp(QDateTime(QDate(2025, 12, 1), QTime(0, 59, 59))),
              QStringLiteral("20251201-005912"));
    // Ties kStamp to the fixed clock; the name tests below build their expected names from it.
    EXPECT_EQ(TResultFile::TimeStamp(FixedClock()), kStamp);
}

TEST(TResultFileTest, SampleIdFromLines)
{
    struct TCase
    {
        const char* name;
        QStringList lines;
        QString expected;
    };
    // Fields are counted from 1 and split at the bar, so P&#124;1&#124;PRAC&#124;LAB&#124;PID3 has
    // PID3 as P.5. An unnumbered P ends the scan whatever it holds. A numbered 2P or 3P ends it
    // only with four characters or more; a shorter id is provisional, and a later order replaces
    // it. An order with an empty field clears the id and lets the scan go on: AB, then nothing,
    // then SMP9. A bar within quotes does not split a field.
    const TCase cases[] = {
        {"P.5 first", {u"H|\\^&"_s, u"P|1|PRAC|LAB|PID3"_s, u"O|1|SMP"_s, u"L|1|N"_s}, u"PID3"_s},
        {"P.4 when P.5 is empty", {u"H|\\^&"_s, u"P|1|PRAC|LAB|"_s, u"L|1|N"_s}, u"LAB"_s},
        {"P.3 when P.4 and P.5 are empty", {u"H|\\^&"_s, u"P|1|PRAC"_s, u"L|1|N"_s}, u"PRAC"_s},
        {"an empty P stops the scan", {u"H|\\^&"_s, u"P|1"_s, u"O|1|SMP01"_s, u"L|1|N"_s}, u""_s},
        {"only the first P counts", {u"P|1"_s, u"P|2|X|Y|Z"_s}, u""_s},
        {"a short 2P is replaced by 3O",
         {u"1H|\\^&"_s, u"\n2P|1|AB"_s, u"\n3O|1|SMP01^A"_s, u"\n4L|1|N"_s},
         u"SMP01^A"_s},
        {"a short 2P stays without an order", {u"1H|\\^&"_s, u"2P|1|AB"_s, u"3L|1|N"_s}, u"AB"_s},
        {"2P field 4 when field 3 is empty", {u"2P|1||LAB4"_s}, u"LAB4"_s},
        {"a long 3P stops the scan", {u"3P|1|ABCD"_s, u"O|1|SMP"_s}, u"ABCD"_s},
        {"three characters let the scan go on", {u"2P|1|ABC"_s, u"3O|1|SMP02"_s}, u"SMP02"_s},
        {"three characters of field 4 let the scan go on", {u"3P|1||LAB"_s, u"O|1|SMP03"_s}, u"SMP03"_s},
        {"four characters of field 4 stop the scan", {u"3P|1||LAB4"_s, u"O|1|SMP03"_s}, u"LAB4"_s},
        {"1P and 1O are not looked at", {u"0H|x"_s, u"1P|1|SMP01"_s, u"1O|1|SMP02"_s, u"2L|1|N"_s}, u""_s},
        {"4P and 4O are not looked at", {u"4P|1|SMP01"_s, u"4O|1|SMP02"_s}, u""_s},
        {"an empty O field goes on with an empty result", {u"2P|1|AB"_s, u"O|1|"_s, u"2O|1|SMP9"_s}, u"SMP9"_s},
        {"an empty O clears a short 2P", {u"2P|1|AB"_s, u"O|1|"_s}, u""_s},
        {"leading blanks and LF are trimmed before the tests", {u"  \nP|1|X|Y|SMPL  "_s}, u"SMPL"_s},
        {"the test is case-sensitive", {u"p|1|x|y|z"_s, u"o|1|w"_s}, u""_s},
        {"quotes are dropped and the rest trimmed", {u"O|1|\" SMP|01 \""_s}, u"SMP|01"_s},
        {"carets stay", {u"O|1|A^B^C"_s}, u"A^B^C"_s},
        {"no lines", {}, u""_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TResultFile::SampleIdFromLines(c.lines), c.expected);
    }
}

TEST(TResultFileTest, NameFromSampleId)
{
    // An empty or short id takes the time stamp into its name, so without a fixed clock those rows
    // would change with every run.
    TFixedClockScope clock;
    struct TCase
    {
        const char* name;
        QString sampleId;
        QString expected;
    };
    // The order of the steps shows in the results. Blanks are trimmed first, so the dot of "
    // .SMP01 " counts as leading. Leading dots become underscores before the length is judged:
    // ".." turns into two underscores, still too short, and so gets a third one and the stamp. In
    // "/.SMP" the dot is not leading, so it stays after the slash has become a dash.
    const TCase cases[] = {
        {"plain", u"SMP01"_s, u"SMP01"_s},
        {"four characters", u"ABCD"_s, u"ABCD"_s},
        {"empty gives the stamp", u""_s, kStamp},
        {"short gets an underscore and the stamp", u"AB"_s, u"AB_"_s + kStamp},
        {"slash and colon", u"AB/12:3"_s, u"AB-12-3"_s},
        {"all nine characters", u"a\\b/c:d*e?f\"g<h>i|j"_s, u"a-b-c-d-e-f-g-h-i-j"_s},
        {"NUL cannot end the name early", u"AB\0CD"_s, u"AB-CD"_s},
        {"carets and inner blanks stay", u" A^B C "_s, u"A^B C"_s},
        {"dots cannot climb", u".."_s, u"___"_s + kStamp},
        {"one leading dot", u".SMP01"_s, u"_SMP01"_s},
        {"every leading dot", u"...SMP01"_s, u"___SMP01"_s},
        {"a dot after the trimmed blanks", u"  .SMP01 "_s, u"_SMP01"_s},
        {"inner and final dots stay", u"S.MP01."_s, u"S.MP01."_s},
        {"a dot after a replaced character stays", u"/.SMP"_s, u"-.SMP"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TResultFile::NameFromSampleId(c.sampleId), c.expected);
    }
}

TEST(TResultFileTest, Suffix)
{
    // Two digits are the least width, not a limit: 9 is padded to -09, while 100 and 1234 keep all
    // their digits. Counter 0 adds nothing, so the first file has the bare name.
    const std::pair<int, const char*> cases[] = {
        {0, ""}, {1, "-01"}, {9, "-09"}, {99, "-99"}, {100, "-100"}, {1234, "-1234"}};
    for (const auto& [counter, expected] : cases) {
        SCOPED_TRACE(counter);
        EXPECT_EQ(TResultFile::Suffix(counter), QString::fromLatin1(expected));
    }
}

// The limit is 255 bytes of UTF-8 for the whole file name, not 255 characters, and the suffix and
// extension must survive the cut. With counter 1 the ending "-01.astm" takes 8 bytes and leaves
// 247: room for 247 letters A, for 123 é (246 bytes) or for 82 € (246 bytes).
TEST(TResultFileTest, LongNamesAreCutToFitEverySuffix)
{
    struct TCase
    {
        const char* name;
        QString unit;  // repeated to 400 characters or more
    };
    const TCase cases[] = {
        {"ascii", QStringLiteral("A")},
        {"two-byte letters", QStringLiteral(u"é")},
        {"three-byte", QStringLiteral(u"€")},
        {"surrogate pairs are never split", QStringLiteral(u"x\U0001F600")},
    };
    for (const auto& c : cases) {
        const QString name = c.unit.repeated(400 / c.unit.size());
        // The counters give suffixes of no, three, four and seven characters, so the room left for
        // the name differs with the ending.
        for (const int counter : {0, 1, 99, 100, 123456}) {
            SCOPED_TRACE(std::string(c.name) + " counter " + std::to_string(counter));
            const QString fileName = TResultFile::FileName(name, counter);
            const QString ending = TResultFile::Suffix(counter) + QStringLiteral(".astm");
            ASSERT_TRUE(fileName.endsWith(ending));
            const QString kept = fileName.chopped(ending.size());
            // The cut takes characters from the end only; what is left is an unchanged beginning
            // of the name.
            EXPECT_TRUE(name.startsWith(kept));
            EXPECT_LE(fileName.toUtf8().size(), 255);
            // A high surrogate at the end would be half a character, which has no valid UTF-8
            // form.
            EXPECT_FALSE(kept.back().isHighSurrogate());
            // As long as possible: one more character would not fit.
            const qsizetype next = kept.size() + (name.at(kept.size()).isHighSurrogate() ? 2 : 1);
            // The next character may be a surrogate pair, which has to be added whole. For the
            // mixed unit with counter 1, 49 units and one x take 246 bytes; the 4-byte character
            // after them would make 250, and 258 with the ending.
            EXPECT_GT((name.first(next) + ending).toUtf8().size(), 255);
        }
    }
    EXPECT_EQ(TResultFile::FileName(QStringLiteral("SMP01"), 2), QStringLiteral("SMP01-02.astm"));
}

TEST(TResultFileTest, ContentIsWindows1252WithCrLf)
{
    const QStringList lines = {
        QStringLiteral("H|\\^&"), QStringLiteral(u"\n2P|1||||JOSÉ^ÇÃO"), QStringLiteral(u" 3R|1|€|漢")};
    // É, Ç and Ã become the single bytes C9, C7 and C3, the euro sign becomes 80, and a character
    // the code page lacks becomes a question mark. A line feed or blank at the start of a line is
    // kept here, though SampleIdFromLines trims it. Each line gets its own CR LF, the last one
    // too, so no lines give no bytes at all.
    EXPECT_EQ(TResultFile::Content(lines), QByteArray("H|\\^&\r\n\n2P|1||||JOS\xC9^\xC7\xC3O\r\n 3R|1|\x80|?\r\n"));
    EXPECT_EQ(TResultFile::Content({}), QByteArray());
}

// The replacement works on bytes, not characters: the é in UTF-8 is C3 A9 and leaves two
// underscores. The cut at 64 bytes bounds the length of the temporary file's name, and an empty
// host name stays empty.
TEST(TResultFileTest, TemporaryHostName)
{
    const struct
    {
        const char* name;
        QByteArray hostName;
        QByteArray expected;
    } rows[] = {
        {"a plain name", "lab-pc01.example", "lab-pc01.example"},
        {"underscores, dots and dashes", "_a.b-c_", "_a.b-c_"},
        {"blanks, slashes and colons", "lab pc/1:x", "lab_pc_1_x"},
        {"each byte of a letter outside ASCII", "lab\xC3\xA9", "lab__"},
        {"64 bytes stay whole", QByteArray(64, 'a'), QByteArray(64, 'a')},
        {"65 bytes are cut", QByteArray(64, 'a') + 'b', QByteArray(64, 'a')},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TResultFile::TemporaryHostName(row.hostName), row.expected);
    }
}

class TResultFileSaveTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }
    void TearDown() override
    {
        // A null function brings back the default way. Without this, a failing link or flush set
        // by one test would still be in force in the next.
        TResultFile::SetLinkFunction(nullptr);
        TResultFile::SetNoReplaceRenameFunction(nullptr);
        TResultFile::SetFolderSyncFunction(nullptr);
    }

    // The slash at the end matters: file names are appended to this text directly.
    QString Directory() const { return folder.path() + u'/'; }
    // Hidden entries are included because the temporary files begin with a dot; without them a
    // leftover would go unseen.
    QStringList Files() const { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    // Every entry, folders included.
    QStringList Entries() const
    {
        return QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    void Clear() const
    {
        for (const QString& file : Files()) {
            QFile::remove(Directory() + file);
        }
    }
    // The assertion can end only this helper, not the calling test. The file is closed when the
    // helper returns, so its content can be read back at once. An existing file of that name is
    // emptied first.
    void Put(const QString& pName, const QByteArray& pContent) const
    {
        QFile file(Directory() + pName);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pContent);
    }

    QTemporaryDir folder;
};

TEST_F(TResultFileSaveTest, TakesTheNextFreeSuffixAndOverwritesNothing)
{
    Put(QStringLiteral("SMP01.astm"), "first");
    Put(QStringLiteral("SMP01-01.astm"), "second");
    // This call only looks and reserves nothing, which is why the name can be lost before Save
    // uses it.
    TResultFileName fileName = TResultFile::FirstFreeName(Directory(), QStringLiteral("SMP01"));
    EXPECT_EQ(fileName.Path(), Directory() + QStringLiteral("SMP01-02.astm"));

    // Another writer takes that name between the choice and the write.
    Put(QStringLiteral("SMP01-02.astm"), "third");
    QString error;
    ASSERT_TRUE(TResultFile::Save(fileName, "fourth\r\n", error)) << error.toStdString();
    // Save changes the object it was given: it finds -02 taken, goes on to -03 and leaves that
    // counter behind, so Path() names the file really written.
    EXPECT_EQ(fileName.Path(), Directory() + QStringLiteral("SMP01-03.astm"));
    EXPECT_EQ(ReadFile(Directory() + QStringLiteral("SMP01.astm")), QByteArray("first"));
    EXPECT_EQ(ReadFile(Directory() + QStringLiteral("SMP01-02.astm")), QByteArray("third"));
    EXPECT_EQ(ReadFile(fileName.Path()), QByteArray("fourth\r\n"));
    // The name without a suffix sorts last because a dash comes before a dot.
    EXPECT_EQ(Files(), (QStringList{u"SMP01-01.astm"_s, u"SMP01-02.astm"_s, u"SMP01-03.astm"_s, u"SMP01.astm"_s}));
    // The result must be as readable for other users as a file made in the ordinary way. A
    // temporary file created with private rights and merely given its final name would fail here.
    EXPECT_EQ(QFile::permissions(fileName.Path()) & QFile::ReadOther,
              QFile::permissions(Directory() + QStringLiteral("SMP01.astm")) & QFile::ReadOther);
}

// Empty files under the names "SMP01.astm", "SMP01-01.astm" ... up to counter
// pLast, made straight through the system: thousands of them in a moment.
bool TakeNames(const QString& pDirectory, int pLast)
{
    // With -1 the loop does not run and no name is taken.
    for (int counter = 0; counter <= pLast; ++counter) {
        // The names are spelled out here instead of through TResultFile::Suffix, so the test does
        // not take the code under test at its word.
        const QString name = counter == 0 ? u"SMP01.astm"_s : u"SMP01-%1.astm"_s.arg(counter, 2, 10, QLatin1Char('0'));
        const int fd = ::open(QFile::encodeName(pDirectory + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
    }
    return true;
}

// 10 000 names at most: the last one is still taken, and past it the choice
// fails with the reason instead of asking for names without end.
TEST_F(TResultFileSaveTest, FirstFreeNameGivesUpAfterTheLastCounter)
{
    struct TRow
    {
        const char* name;
        int lastTaken;
        bool found;
        int counter;
    };
    // Counters start at 0, so 9998 as the last one means 9999 files and leaves a single name, and
    // 9999 means all 10 000 are gone.
    const TRow rows[] = {
        {.name = "none taken", .lastTaken = -1, .found = true, .counter = 0},
        {.name = "all but the last", .lastTaken = 9998, .found = true, .counter = 9999},
        {.name = "all", .lastTaken = 9999, .found = false, .counter = 0},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder for each row, so the thousands of names from the row before do not count.
        QTemporaryDir results;
        ASSERT_TRUE(results.isValid());
        const QString directory = results.path() + u'/';
        ASSERT_TRUE(TakeNames(directory, row.lastTaken));

        TResultFileName fileName;
        QString error;
        EXPECT_EQ(TResultFile::FirstFreeName(directory, u"SMP01"_s, fileName, error), row.found);
        // The folder and the base name are filled in even when no name is free; only the counter
        // stays at 0.
        EXPECT_EQ(fileName.directory, directory);
        EXPECT_EQ(fileName.name, u"SMP01"_s);
        EXPECT_EQ(fileName.counter, row.counter);
        EXPECT_EQ(error,
                  row.found ? QString() : u"todos os 10000 nomes, de SMP01.astm a SMP01-9999.astm, já existem"_s);

        // The form without the failure hands Save the name after the last,
        // and Save finds the next free one itself.
        TResultFileName unchecked = TResultFile::FirstFreeName(directory, u"SMP01"_s);
        EXPECT_EQ(unchecked.counter, row.found ? row.counter : 10000);
        ASSERT_TRUE(TResultFile::Save(unchecked, "x", error)) << error.toStdString();
        EXPECT_EQ(ReadFile(unchecked.Path()), QByteArray("x"));
    }
}

// 400 letters of two bytes each make 800 bytes, far more than a file name can hold, so an uncut
// name could not be created.
TEST_F(TResultFileSaveTest, ALongNameIsWrittenCut)
{
    TResultFileName fileName = TResultFile::FirstFreeName(Directory(), QStringLiteral(u"é").repeated(400));
    QString error;
    ASSERT_TRUE(TResultFile::Save(fileName, "x", error)) << error.toStdString();
    TResultFileName second = TResultFile::FirstFreeName(Directory(), QStringLiteral(u"é").repeated(400));
    // The search has to test the cut names, or it would miss the first file. The cut depends on
    // the suffix: 125 letters fit before ".astm" but only 123 before "-01.astm".
    EXPECT_EQ(second.counter, 1);
    ASSERT_TRUE(TResultFile::Save(second, "y", error)) << error.toStdString();
    EXPECT_EQ(Files().size(), 2);
    EXPECT_EQ(ReadFile(second.Path()), QByteArray("y"));
}

TEST_F(TResultFileSaveTest, AFolderThatCannotExistFailsWithTheReasonAndLeavesNothing)
{
    Put(QStringLiteral("afile"), "not a folder");
    const QString directory = TResultFile::DirectoryFromSetting(Directory() + QStringLiteral("afile/results"));
    TResultFile::CreateDirectory(directory);
    // The parent is a regular file, so nothing exists under the folder's path and the first name
    // counts as free. The trouble shows only when Save tries to write.
    TResultFileName fileName = TResultFile::FirstFreeName(directory, QStringLiteral("SMP01"));
    QString error;
    EXPECT_FALSE(TResultFile::Save(fileName, "x", error));
    EXPECT_EQ(error, QStringLiteral("Not a directory"));
    EXPECT_EQ(Files(), QStringList{QStringLiteral("afile")});
}

TEST_F(TResultFileSaveTest, CreatesOneLevelOfFolder)
{
    const QString one = TResultFile::DirectoryFromSetting(Directory() + QStringLiteral("one"));
    const QString two = TResultFile::DirectoryFromSetting(Directory() + QStringLiteral("a/b"));
    TResultFile::CreateDirectory(one);
    TResultFile::CreateDirectory(two);
    EXPECT_TRUE(QDir(one).exists());
    // The parent "a" is missing, and CreateDirectory does not make it on the way.
    EXPECT_FALSE(QDir(two).exists());
}

// It calls the same link(2), yet setting it changes the way taken: with a link function set, Save
// writes a named temporary file first and hands its path to the function. With none set it uses an
// unnamed file where the folder takes them.
int HardLinks(const char* pFrom, const char* pTo)
{
    return ::link(pFrom, pTo);
}

// EPERM is what link(2) reports on a file system without hard links. Save picks the next way by
// errno, so the value matters as much as the -1.
int NoHardLinks(const char*, const char*)
{
    errno = EPERM;
    return -1;
}

// EINVAL is what a rename that must not replace reports where the file system does not know that
// flag. It leads Save to the last way, creating the result file itself.
int NoNoReplaceRename(const char*, const char*)
{
    errno = EINVAL;
    return -1;
}

// The ways a file is put under its name, chosen through the seams: an unnamed
// file linked, a named temporary file linked, where hard links are missing
// (FAT, some shares) renamed to its name without replacing one, and where that
// is missing too, created under its name exclusively.
struct TWay
{
    const char* name;
    TResultFile::TLinkFunction link;
    TResultFile::TLinkFunction rename;
};
// The order counts: a test below takes the first two rows by their index.
const TWay kWays[] = {
    {"unnamed", nullptr, nullptr},
    {"linked", &HardLinks, nullptr},
    {"renamed without replacing", &NoHardLinks, nullptr},
    {"created exclusively", &NoHardLinks, &NoNoReplaceRename},
};

// Both seams are set each time, null included, so nothing from the row before stays in force.
void Choose(const TWay& pWay)
{
    TResultFile::SetLinkFunction(pWay.link);
    TResultFile::SetNoReplaceRenameFunction(pWay.rename);
}

// Every way takes the next suffix while a name exists, overwrites no file and
// leaves no temporary file behind.
TEST_F(TResultFileSaveTest, EveryWayTakesTheNextFreeSuffix)
{
    for (const TWay& way : kWays) {
        SCOPED_TRACE(way.name);
        Clear();
        Put(QStringLiteral("SMP01.astm"), "first");
        Put(QStringLiteral("SMP01-01.astm"), "second");
        Choose(way);
        // It starts at the taken name on purpose, without FirstFreeName, so that Save itself must
        // pass counters 0 and 1 and stop at 2.
        TResultFileName fileName{Directory(), QStringLiteral("SMP01"), 0};
        QString error;
        ASSERT_TRUE(TResultFile::Save(fileName, "third", error)) << error.toStdString();
        EXPECT_EQ(fileName.counter, 2);
        EXPECT_EQ(ReadFile(Directory() + QStringLiteral("SMP01.astm")), QByteArray("first"));
        EXPECT_EQ(ReadFile(Directory() + QStringLiteral("SMP01-01.astm")), QByteArray("second"));
        EXPECT_EQ(ReadFile(fileName.Path()), QByteArray("third"));
        EXPECT_EQ(Entries(),
                  (QStringList{
                      QStringLiteral("SMP01-01.astm"), QStringLiteral("SMP01-02.astm"), QStringLiteral("SMP01.astm")}));
    }
}

// Whether pDirectory takes unnamed files (O_TMPFILE).
bool TakesUnnamedFiles(const QString& pDirectory)
{
    // O_TMPFILE takes the folder's path and needs an access mode that can write. The file has no
    // name, so closing it removes it and the probe leaves no trace.
    const int fd = ::open(QFile::encodeName(pDirectory).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// The names made in pDirectory (created or moved in) from the watch on, in
// their order; a temporary file of this program as ".quillon-*.tmp".
class TNamesMade
{
public:
    // Non-blocking, so that Take stops when the queue is empty instead of waiting for another
    // event. Should this call fail, the watch below fails too and reports it.
    explicit TNamesMade(const QString& pDirectory)
        : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // Two kinds of event are needed: creating or linking a name gives IN_CREATE, and a rename
        // into the folder gives IN_MOVED_TO.
        EXPECT_GE(inotify_add_watch(fd, QFile::encodeName(pDirectory).constData(), IN_CREATE | IN_MOVED_TO), 0);
    }
    ~TNamesMade() { ::close(fd); }
    // A copy would close the same descriptor a second time.
    TNamesMade(const TNamesMade&) = delete;
    TNamesMade& operator=(const TNamesMade&) = delete;

    // The kernel queues each event within the call that makes the name, so
    // every name made so far can be read without waiting.
    QStringList Take() const
    {
        QStringList names;
        // The events are read in place from the buffer, so it has to be aligned for their type.
        alignas(inotify_event) char buffer[16 * 1024];
        ssize_t n;
        // Reading takes the events out of the queue, so a second call would return only names made
        // since.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const QString name = QFile::decodeName(event->name);
                // The temporary names differ from save to save; one fixed text in their place
                // makes the list comparable.
                names << (name.startsWith(u".quillon-"_s) && name.endsWith(u".tmp"_s) ? u".quillon-*.tmp"_s : name);
                // Events vary in length: len counts the name together with the zero bytes that pad
                // it, so the next header starts right after them.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int fd;
};

// Where the folder takes unnamed files no name but the result's is ever made
// in it, so a crash at any instant leaves nothing to clean up; the named way
// shows its temporary file.
TEST_F(TResultFileSaveTest, OnlyTheResultsNameIsEverMadeWhereTheFolderTakesUnnamedFiles)
{
    if (!TakesUnnamedFiles(Directory())) {
        GTEST_SKIP() << "the temporary folder's file system has no O_TMPFILE";
    }
    const struct
    {
        const char* name;
        TWay way;
        QStringList made;
    } rows[] = {
        {"unnamed", kWays[0], {u"SMP01.astm"_s, u"SMP01-01.astm"_s}},
        {"named", kWays[1], {u".quillon-*.tmp"_s, u"SMP01.astm"_s, u".quillon-*.tmp"_s, u"SMP01-01.astm"_s}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Clear();
        Choose(row.way);
        // The watch starts after the folder is emptied and before the first save, so the list
        // holds the names of these two saves only.
        const TNamesMade made(Directory());
        for (const QByteArray content : {"1H|1\r\n", "2H|1\r\n"}) {
            TResultFileName fileName{Directory(), u"SMP01"_s, 0};
            QString error;
            ASSERT_TRUE(TResultFile::Save(fileName, content, error)) << error.toStdString();
        }
        EXPECT_EQ(made.Take(), row.made);
        EXPECT_EQ(Entries(), (QStringList{u"SMP01-01.astm"_s, u"SMP01.astm"_s}));
        EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s), QByteArray("1H|1\r\n"));
        EXPECT_EQ(ReadFile(Directory() + u"SMP01-01.astm"_s), QByteArray("2H|1\r\n"));
    }
}

// The temporary file that the last link below linked from.
QString gLinkedFrom;

// The seam takes a plain function pointer, which cannot capture anything, so the name goes out
// through a global. Each call overwrites it, and only the last one can be read.
int RecordingLink(const char* pFrom, const char* pTo)
{
    gLinkedFrom = QFileInfo(QFile::decodeName(pFrom)).fileName();
    return ::link(pFrom, pTo);
}

// What a crash leaves on the named way tells the machine and the process that
// wrote it.
TEST_F(TResultFileSaveTest, ATemporaryFileCarriesItsHostAndProcess)
{
    Choose({"linked", &RecordingLink, nullptr});
    TResultFileName fileName{Directory(), u"SMP01"_s, 0};
    QString error;
    ASSERT_TRUE(TResultFile::Save(fileName, "1H|1\r\n", error)) << error.toStdString();
    // The host part may itself hold dashes. The match is still unambiguous, since the process id
    // and the random number cannot: in "lab-pc01-1234-1a2b" the last two parts are those and the
    // rest is the host.
    const QRegularExpressionMatch parts =
        QRegularExpression(u"^\\.quillon-([A-Za-z0-9_.-]{0,64})-([0-9]+)-[0-9a-f]+\\.tmp$"_s).match(gLinkedFrom);
    ASSERT_TRUE(parts.hasMatch()) << gLinkedFrom.toStdString();
    EXPECT_EQ(parts.captured(2), QString::number(getpid()));
    const QString host = QSysInfo::machineHostName();
    // The host is compared only if it would pass TemporaryHostName unchanged; otherwise the file
    // carries the replaced or shortened form.
    if (QRegularExpression(u"^[A-Za-z0-9_.-]{1,64}$"_s).match(host).hasMatch()) {
        EXPECT_EQ(parts.captured(1), host);
    }
    EXPECT_EQ(Entries(), QStringList{u"SMP01.astm"_s});
}

// Every name taken, as a share that answers EEXIST to everything would have it.
int EveryNameTaken(const char*, const char*)
{
    errno = EEXIST;
    return -1;
}

// A folder that says every name is taken is asked a bounded number of names,
// and the save fails (so the message goes to the spool) with nothing left
// behind: it is not asked forever.
TEST_F(TResultFileSaveTest, AFolderThatTakesNoNameEndsTheSave)
{
    struct TRow
    {
        const char* name;
        TResultFile::TLinkFunction link;
        TResultFile::TLinkFunction rename;
    };
    const TRow rows[] = {{"link", &EveryNameTaken, nullptr},
                         {"rename without replacing", &EveryNameTaken, &EveryNameTaken}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TResultFile::SetLinkFunction(row.link);
        TResultFile::SetNoReplaceRenameFunction(row.rename);
        // It starts past the regular range, where the unchecked FirstFreeName leaves a caller
        // whose folder is full.
        TResultFileName fileName{Directory(), u"SMP01"_s, TResultFile::kMaxCounter + 1};
        QString error;
        EXPECT_FALSE(TResultFile::Save(fileName, "1H|1\r\n", error));
        EXPECT_FALSE(error.isEmpty());
        // The counter went from kMaxCounter + 1 to kMaxCounter + 100, which shows both that Save
        // tried further names and that it stopped.
        EXPECT_EQ(fileName.counter, TResultFile::kMaxCounter + 100);
        EXPECT_EQ(Entries(), QStringList());
    }
}

// The write end of the pipe on which the child below says its temporary
// file is written.
int gWrittenPipe = -1;

// A link that never comes: the program is killed in the middle of its save.
int LinkThenHang(const char*, const char*)
{
    const char byte = 'w';
    (void)!write(gWrittenPipe, &byte, 1);
    for (;;) {
        pause();
    }
}

// Where the named way is taken, a run killed between the write and the link
// leaves its temporary file, with the host and the process in its name; the
// next clean-up removes it.
TEST_F(TResultFileSaveTest, TheTemporaryFileOfAKilledSaveIsRemoved)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        gWrittenPipe = pipeFds[1];
        TResultFile::SetLinkFunction(&LinkThenHang);
        TResultFileName fileName{Directory(), u"SMP01"_s, 0};
        QString error;
        TResultFile::Save(fileName, "1H|1\r\n2L|1|N\r\n", error);
        // Reached only if Save comes back. _exit skips destructors and exit handlers, so the child
        // cannot remove the temporary folder it shares with the parent or go on with the other
        // tests.
        _exit(1);
    }
    // The parent must drop its own write end. Then a child that dies early closes the pipe, the
    // read gives 0 bytes and the test fails at once instead of waiting for the 60 seconds to pass.
    close(pipeFds[1]);
    pollfd item{pipeFds[0], POLLIN, 0};
    char byte = 0;
    const bool written = poll(&item, 1, 60000) == 1 && read(pipeFds[0], &byte, 1) == 1;
    // SIGKILL cannot be caught, so no code of the child can tidy up, just as in a crash.
    kill(child, SIGKILL);
    int status = 0;
    // Until it is waited for, a killed child still holds its process id and could pass for a
    // running one when RemoveLeftovers looks.
    waitpid(child, &status, 0);
    close(pipeFds[0]);
    // Asserted only now, after the child is killed and waited for, because a failed assertion
    // leaves the test at once.
    ASSERT_TRUE(written) << "the child never reached its link";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const QStringList left = Entries();
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(left.first().startsWith(u".quillon-"_s)) << left.first().toStdString();
    EXPECT_TRUE(left.first().contains(u"-%1-"_s.arg(child))) << left.first().toStdString();
    EXPECT_EQ(ReadFile(Directory() + left.first()), QByteArray("1H|1\r\n2L|1|N\r\n"));

    EXPECT_EQ(TResultFile::RemoveLeftovers(Directory()), 1);
    EXPECT_EQ(Entries(), QStringList());
}

// The id of a process that has ended.
pid_t EndedProcess()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    // Waiting releases the id. Without it the child would stay as a zombie and its id would still
    // be in use.
    waitpid(child, &status, 0);
    return child;
}

// This host as the temporary file names of the program carry it, read from
// one that a save made.
QString OwnHostInTemporaryNames(const QString& pDirectory)
{
    // Setting a link function forces the named way; with an unnamed file there would be no
    // temporary name to read.
    TResultFile::SetLinkFunction(&RecordingLink);
    TResultFileName fileName{pDirectory, u"probe"_s, 0};
    QString error;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // nothing.
    EXPECT_TRUE(TResultFile::Save(fileName, "x", error)) << error.toStdString();
    TResultFile::SetLinkFunction(nullptr);
    QFile::remove(fileName.Path());
    const QRegularExpressionMatch parts =
        QRegularExpression(u"^\\.quillon-(.*)-[0-9]+-[0-9a-f]+\\.tmp$"_s).match(gLinkedFrom);
    EXPECT_TRUE(parts.hasMatch()) << gLinkedFrom.toStdString();
    return parts.captured(1);
}

// Only the program's own temporary files of this host whose process has ended
// go; anything else that looks like one stays.
TEST_F(TResultFileSaveTest, RemovesOnlyTheLeftoversOfEndedRunsOnThisHost)
{
    const QString host = OwnHostInTemporaryNames(Directory());
    ASSERT_FALSE(host.isEmpty());
    const QString ended = QString::number(EndedProcess());
    const QString running = QString::number(getpid());
    // Guards against a machine that is itself called "other-host", where that row's file would
    // count as this host's and be removed.
    const QString otherHost = host == u"other-host"_s ? u"another-host"_s : u"other-host"_s;
    enum class TKind
    {
        File,
        Folder,
        Link,
    };
    // A name has to match as a whole: the leading dot, exactly this host, a process id above 0
    // without a leading zero, one to sixteen hexadecimal digits, and .tmp as the very end. A near
    // miss in any part keeps the file, and an entry with a matching name has to be a regular file
    // as well.
    const struct
    {
        const char* name;
        QString entry;
        TKind kind;
        bool removed;
    } rows[] = {
        {"this host, an ended process", u".quillon-%1-%2-1a2b3c.tmp"_s.arg(host, ended), TKind::File, true},
        {"another random number", u".quillon-%1-%2-ff.tmp"_s.arg(host, ended), TKind::File, true},
        {"sixteen hexadecimal digits", u".quillon-%1-%2-0123456789abcdef.tmp"_s.arg(host, ended), TKind::File, true},
        {"seventeen hexadecimal digits",
         u".quillon-%1-%2-0123456789abcdef0.tmp"_s.arg(host, ended),
         TKind::File,
         false},
        {"this process, which runs", u".quillon-%1-%2-1a2b3c.tmp"_s.arg(host, running), TKind::File, false},
        {"another host", u".quillon-%1-%2-1a2b3c.tmp"_s.arg(otherHost, ended), TKind::File, false},
        {"a host that ends like this one", u".quillon-x%1-%2-1a2b3c.tmp"_s.arg(host, ended), TKind::File, false},
        {"a host that begins like this one", u".quillon-%1x-%2-1a2b3c.tmp"_s.arg(host, ended), TKind::File, false},
        {"no host", u".quillon-%1-1a2b3c.tmp"_s.arg(ended), TKind::File, false},
        {"no process", u".quillon-x.tmp"_s, TKind::File, false},
        {"no random number", u".quillon-%1-%2.tmp"_s.arg(host, ended), TKind::File, false},
        {"an empty random number", u".quillon-%1-%2-.tmp"_s.arg(host, ended), TKind::File, false},
        {"a random number that is not hexadecimal", u".quillon-%1-%2-xyz.tmp"_s.arg(host, ended), TKind::File, false},
        {"a process id with a leading zero", u".quillon-%1-0%2-1a2b3c.tmp"_s.arg(host, ended), TKind::File, false},
        {"process id 0", u".quillon-%1-0-1a2b3c.tmp"_s.arg(host), TKind::File, false},
        {"a result file after the ending", u".quillon-%1-%2-ab.tmp.astm"_s.arg(host, ended), TKind::File, false},
        {"no leading dot", u"quillon-%1-%2-ab.tmp"_s.arg(host, ended), TKind::File, false},
        {"a folder", u".quillon-%1-%2-cd.tmp"_s.arg(host, ended), TKind::Folder, false},
        {"a symbolic link", u".quillon-%1-%2-ef.tmp"_s.arg(host, ended), TKind::Link, false},
        {"a result file", u"SMP01.astm"_s, TKind::File, false},
    };
    QStringList kept;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray path = QFile::encodeName(Directory() + row.entry);
        switch (row.kind) {
        case TKind::File:
            Put(row.entry, "1H|1\r\n");
            break;
        case TKind::Folder:
            ASSERT_EQ(mkdir(path.constData(), 0700), 0);
            break;
        case TKind::Link:
            // The target is relative, so it points into the same folder. The last row creates that
            // file, so the link resolves by the time Entries lists the folder; QDir would leave a
            // dangling one out of this listing.
            ASSERT_EQ(symlink("SMP01.astm", path.constData()), 0);
            break;
        }
        if (!row.removed) {
            kept << row.entry;
        }
    }
    // Entries sorts by name, while the rows are in the order of the table.
    kept.sort();
    // The three rows marked as removed: two random numbers of ordinary length and the one with
    // sixteen digits.
    EXPECT_EQ(TResultFile::RemoveLeftovers(Directory()), 3);
    EXPECT_EQ(Entries(), kept);
    // Files that are kept do not count, and the second run finds nothing more to remove.
    EXPECT_EQ(TResultFile::RemoveLeftovers(Directory()), 0);
}

// Without a folder nothing goes: an empty setting is neither the working
// folder nor the root.
TEST_F(TResultFileSaveTest, RemovesNothingWithoutAFolder)
{
    const QString host = OwnHostInTemporaryNames(Directory());
    const QString leftover = u".quillon-%1-%2-1a2b3c.tmp"_s.arg(host, QString::number(EndedProcess()));
    Put(leftover, "x");
    const QString working = QDir::currentPath();
    // The leftover now lies in the working folder, so an empty setting taken for "." would remove
    // it and be noticed.
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    const struct
    {
        const char* name;
        QString directory;
    } rows[] = {
        {"empty", u""_s},
        {"missing", Directory() + u"missing/"_s},
        {"a file", Directory() + leftover + u'/'},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TResultFile::RemoveLeftovers(row.directory), 0);
        EXPECT_EQ(Entries(), QStringList{leftover});
    }
    // The working folder belongs to the whole process, and this one is deleted when the test ends.
    QDir::setCurrent(working);
    // The counterpart of the rows above: the same file goes once its folder is named, so it was
    // the folder argument that kept it.
    EXPECT_EQ(TResultFile::RemoveLeftovers(Directory()), 1);
}

// What the folder's flush gives, for the seam below, and the folders it was
// asked to flush.
int gFolderSyncError = 0;
QByteArrayList gFlushed;

// Returns the error as a number, with 0 for success, and does not go through errno. Nothing is
// really flushed; the folder is only noted.
int FolderSyncGiving(const QByteArray& pFolder)
{
    gFlushed << pFolder;
    return gFolderSyncError;
}

// A folder whose file system cannot flush folders keeps the file; a flush that
// fails otherwise takes it away again, and the save fails with the reason.
TEST_F(TResultFileSaveTest, AFolderFlushThatFailsRemovesTheFile)
{
    // The dividing line is whether the error means that this folder cannot be flushed at all or
    // that a write may be lost. EACCES is on the harmless side: a folder may allow new files and
    // still refuse to be opened for reading.
    const struct
    {
        const char* name;
        int error;
        bool saved;
        QString reason;
    } rows[] = {
        {"flushed", 0, true, u""_s},
        {"no flush of folders", EINVAL, true, u""_s},
        {"a descriptor that cannot be flushed", EBADF, true, u""_s},
        {"a folder that says it is one", EISDIR, true, u""_s},
        {"not supported", EOPNOTSUPP, true, u""_s},
        {"a folder that cannot be opened for reading", EACCES, true, u""_s},
        {"an input/output error", EIO, false, u"Input/output error"_s},
        {"a full disk", ENOSPC, false, u"No space left on device"_s},
        {"a full quota", EDQUOT, false, u"Disk quota exceeded"_s},
        {"a read-only file system", EROFS, false, u"Read-only file system"_s},
    };
    TResultFile::SetFolderSyncFunction(&FolderSyncGiving);
    // The flush comes after the file has its name, so each of the four ways must be able to take
    // that name away again: 4 ways by 10 errors.
    for (const TWay& way : kWays) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(way.name) + ", " + row.name);
            Clear();
            Choose(way);
            gFolderSyncError = row.error;
            TResultFileName fileName{Directory(), QStringLiteral("SMP01"), 0};
            QString error;
            EXPECT_EQ(TResultFile::Save(fileName, "1H|1\r\n", error), row.saved);
            EXPECT_EQ(error, row.reason);
            EXPECT_EQ(Entries(), row.saved ? QStringList{u"SMP01.astm"_s} : QStringList());
        }
    }
}

// A folder made for results is an entry of the folder above it, flushed there;
// one that already exists costs no flush.
TEST_F(TResultFileSaveTest, ANewFolderIsFlushedInTheFolderAboveIt)
{
    const struct
    {
        const char* name;
        int error;
        int result;
        bool kept;
    } rows[] = {
        {"flushed", 0, 0, true},
        {"no flush of folders", EINVAL, 0, true},
        {"an input/output error", EIO, EIO, false},
    };
    TResultFile::SetFolderSyncFunction(&FolderSyncGiving);
    const QString made = Directory() + u"made/"_s;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has to start without the folder, or CreateDirectory would find it and flush
        // nothing.
        QDir(made).removeRecursively();
        gFolderSyncError = row.error;
        gFlushed.clear();
        // An error that only means folders cannot be flushed is reported as 0. EIO is passed on
        // and the new folder removed, so a later call makes and flushes it afresh.
        EXPECT_EQ(TResultFile::CreateDirectory(made), row.result);
        // The flush is asked for the parent, without a slash at the end, though the folder itself
        // was given with one.
        EXPECT_EQ(gFlushed, QByteArrayList{QFile::encodeName(folder.path())});
        EXPECT_EQ(QDir(made).exists(), row.kept);
        if (row.kept) {
            EXPECT_EQ(TResultFile::CreateDirectory(made), 0);
            // Still the one flush from the first call: the second found the folder in place.
            EXPECT_EQ(gFlushed.size(), 1);
        }
    }
}

TEST_F(TResultFileSaveTest, ManyThreadsSavingOneNameKeepEveryFile)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    // One slot for each thread and no change of size while they run, so they can write without a
    // lock. A slot keeps only the last failure of its thread.
    std::vector<QString> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; everything else is captured
        // by reference and lives until the threads are joined.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Several threads will be given the same free name here. Save has to settle it:
                // one gets the name and the others move on to later counters.
                TResultFileName fileName = TResultFile::FirstFreeName(Directory(), QStringLiteral("SMP01"));
                QString error;
                const QByteArray content =
                    QByteArray("thread ") + QByteArray::number(t) + " file " + QByteArray::number(i);
                if (!TResultFile::Save(fileName, content, error)) {
                    failures[size_t(t)] = error;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const QString& failure : failures) {
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    }
    const QStringList files = Files();
    // 8 threads by 25 files make 200, so the suffixes must pass from two digits to three under
    // contention.
    ASSERT_EQ(files.size(), kThreads * kEach);
    QSet<QByteArray> contents;
    for (const QString& file : files) {
        EXPECT_TRUE(file.startsWith(QStringLiteral("SMP01")) && file.endsWith(QStringLiteral(".astm")))
            << file.toStdString();
        contents.insert(ReadFile(Directory() + file));
    }
    // The count of files alone would not show a mix-up. Each content names its thread and its
    // number, so 200 different ones mean that no file was overwritten or written twice.
    EXPECT_EQ(contents.size(), kThreads * kEach);
}

}  // namespace
