/*
 * Starts the link server inside the test process on a port the system picks, publishes the
 * settings of a case, runs the simulator against that port and compares its exit code, output and
 * errors with the expected ones. A query travels from the simulator through the listener and the
 * handler to the database and back as an answer; a result message ends as a file in a temporary
 * folder, announced by a log line that the tests wait for. The settings must be published before
 * the simulator runs. The fixture shares one database per test suite and makes the rest anew for
 * each test. The last two tests use no server and look just at how the simulator chooses its
 * encoding.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "QueryTestSupport.h"
#include "SimTestSupport.h"
#include "link/TConnectionHandler.h"
#include "link/TTcpListener.h"

// quillon-sim against Quillon's own link server on 127.0.0.1, answering host
// queries from the LIS test database and saving result files: every way the
// simulator sends (frames, plain lines, byte by byte) and every encoding.

namespace {

using namespace Qt::Literals::StringLiterals;
using querytest::AnalyzerSettings;
using querytest::AnswerFixture;

// The suites derived from this class share its static database pointer. GoogleTest sets up and
// tears down one suite after the other, so each creates its own database and deletes it before the
// next begins.
class TSimAgainstQuillon : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        TLisTestDatabase::KeepEngineLoaded();
        // Must exist before a fixture is built, because the handler member reads database->db
        // while it is being constructed.
        database = new querytest::TQueryDatabase();
    }
    static void TearDownTestSuite()
    {
        delete database;
        database = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(database->Ok()) << database->error.toStdString();
        ASSERT_TRUE(results.isValid());
        // Attached before Start, so that a connection cannot arrive while there is no handler for
        // it.
        handler.AttachTo(server);
        QString error;
        // Port 0 lets the system choose a free port; Run reads the chosen one from server.Port().
        ASSERT_TRUE(server.Start(u"127.0.0.1"_s, 0, error)) << error.toStdString();
    }

    // Stops the server while the handler, the log and the results folder still exist; the members
    // are destroyed after TearDown.
    void TearDown() override { server.Stop(); }

    // The server is already listening when this is called, so a test has to publish its settings
    // before the simulator connects. Starting from the dialect's settings, it replaces the
    // encoding and sends the result files to this test's own folder.
    void Configure(const QString& pDialect, int pEncoding)
    {
        TConfigValues values = AnalyzerSettings(pDialect);
        values.tcpServer.encoding = pEncoding;
        values.analyzer.directoryToResults = results.path();
        config.Publish(values);
    }

    // Puts the port in front, so the arguments given can end with the command word and its
    // operands.
    simtest::TSimRun Run(const QStringList& pArguments)
    {
        return simtest::RunSim(QStringList{u"--port"_s, QString::number(server.Port())} + pArguments);
    }

    std::string Log() const { return log.Lines().join(u'\n').toStdString(); }

    static querytest::TQueryDatabase* database;
    // Keeps the time in the answers constant, 20261215102030 in the transcript below, so they can
    // be compared as whole text.
    querytest::TFixedDialectClock clock;
    QTemporaryDir results;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConfigJson config;
    // Declared after the log, the settings and the lock that it is given: members are constructed
    // in the order of declaration and destroyed in reverse, so these outlive it.
    TConnectionHandler handler{log.Function(), config, database->db.get(), dbLock};
    TTcpListener server;
};

querytest::TQueryDatabase* TSimAgainstQuillon::database = nullptr;

// One run of the query command: the settings of both sides and what the simulator must give back.
struct TQueryCase
{
    const char* name;
    QString dialect;
    // Has to fit the --encoding among the options: 20 goes with utf8, 30 with utf16, 40 with
    // latin1, 10 with ascii and 0 with win1252.
    int encoding;  // Quillon's setting
    QStringList options;
    int exitCode;
    QStringList output;  // empty: the error below on stderr
    QString error;
};

// GoogleTest finds this by its name and shows the row's name in messages instead of the bytes of
// the struct.
void PrintTo(const TQueryCase& pCase, std::ostream* pOut)
{
    *pOut << pCase.name;
}

// The answer's records as plain lines: each begins with its number.
QStringList Astm2Lines()
{
    return AnswerFixture(u"astm2.txt"_s);
}

// The same records in frames: the number in front is the frame's, no text.
QStringList Astm2Answer()
{
    QStringList records = Astm2Lines();
    for (QString& record : records) {
        // Cuts one character, as a frame number is a single digit: "1H|..." becomes "H|...".
        record.remove(0, 1);
    }
    return records;
}

// Quillon writes 7-bit ASCII under the settings 10 and "other".
QStringList Astm2AnswerInAscii()
{
    // The "ó" has no 7-bit code and becomes one "?", whatever encoding the simulator itself was
    // told to use.
    return Astm2Answer().replaceInStrings(u"Ambulatório"_s, u"Ambulat?rio"_s);
}

// The "astm" dialect echoes the first Q record's field 3 in the order record.
QStringList AstmAnswer()
{
    // The fixture has both samples in that field, but the simulator asks with a Q record per
    // sample and a "^" in front of the number. The first one holds ^1000001, and that is what
    // comes back.
    return AnswerFixture(u"astm.txt"_s).replaceInStrings(u"O|1|1000001\\9999999|"_s, u"O|1|^1000001|"_s);
}

// Defined ahead of the tables that use it: objects in one source file are initialized in the order
// they are written, so a table above it would read an unbuilt list.
const QStringList kHost2 = {u"--sender"_s, u"Host^2"_s};

// Framed rows on "astm2" expect records without a leading number, since the simulator takes it as
// the frame's; rows with --plain have no frames, so the digit stays as text and Astm2Lines is
// expected. Byte-by-byte rows expect the same answer as their whole counterparts, which shows that
// the receiving side does not depend on how the bytes are cut into chunks. Exit code 3 marks an
// answer that arrived but was refused: nothing goes to stdout and the reason goes to stderr.
const TQueryCase kQueryCases[] = {
    {"FlowControl", u"astm2"_s, 20, kHost2 + QStringList{u"--encoding"_s, u"utf8"_s}, 0, Astm2Answer(), {}},
    {"FlowControlByteByByte",
     u"astm2"_s,
     20,
     kHost2 + QStringList{u"--encoding"_s, u"utf8"_s, u"--byte-by-byte"_s},
     0,
     Astm2Answer(),
     {}},
    {"Plain", u"astm2"_s, 20, kHost2 + QStringList{u"--encoding"_s, u"utf8"_s, u"--plain"_s}, 0, Astm2Lines(), {}},
    {"PlainByteByByte",
     u"astm2"_s,
     20,
     kHost2 + QStringList{u"--encoding"_s, u"utf8"_s, u"--plain"_s, u"--byte-by-byte"_s},
     0,
     Astm2Lines(),
     {}},
    {"Utf16", u"astm2"_s, 30, kHost2 + QStringList{u"--encoding"_s, u"utf16"_s}, 0, Astm2Answer(), {}},
    // A serial bridge: the frame's closing LF cut in two, its second byte and
    // the EOT in one chunk.
    {"Utf16ByteByByte",
     u"astm2"_s,
     30,
     kHost2 + QStringList{u"--encoding"_s, u"utf16"_s, u"--byte-by-byte"_s},
     0,
     Astm2Answer(),
     {}},
    {"Utf16Plain",
     u"astm2"_s,
     30,
     kHost2 + QStringList{u"--encoding"_s, u"utf16"_s, u"--plain"_s},
     0,
     Astm2Lines(),
     {}},
    {"Latin1", u"astm2"_s, 40, kHost2 + QStringList{u"--encoding"_s, u"latin1"_s}, 0, Astm2Answer(), {}},
    {"Utf8ByDefault", u"astm2"_s, 20, kHost2, 0, Astm2Answer(), {}},
    {"Win1252", u"astm2"_s, 0, kHost2 + QStringList{u"--encoding"_s, u"win1252"_s}, 0, Astm2AnswerInAscii(), {}},
    {"Ascii", u"astm2"_s, 10, kHost2 + QStringList{u"--encoding"_s, u"ascii"_s}, 0, Astm2AnswerInAscii(), {}},
    // The "astm" dialect numbers no frame: a strict analyzer refuses its
    // answer, one told to take such frames reads it.
    {"UnnumberedFramesRefused",
     u"astm"_s,
     20,
     {u"--encoding"_s, u"utf8"_s},
     3,
     {},
     u"quillon-sim: the host ended its answer after a refused frame: frame without a frame number (its text begins "
     u"\"H|\\^&|||\"): the host does not number its frames\n"_s},
    {"UnnumberedFramesAccepted",
     u"astm"_s,
     20,
     {u"--sender"_s, u"Host^1"_s, u"--encoding"_s, u"utf8"_s, u"--accept-unnumbered"_s},
     0,
     AstmAnswer(),
     {}},
    {"UnnumberedPlainLines",
     u"astm"_s,
     20,
     {u"--sender"_s, u"Host^1"_s, u"--encoding"_s, u"utf8"_s, u"--plain"_s},
     0,
     AstmAnswer(),
     {}},
};

// The base class is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class TSimQueryAgainstQuillon : public TSimAgainstQuillon, public ::testing::WithParamInterface<TQueryCase>
{};

TEST_P(TSimQueryAgainstQuillon, PrintsTheAnswer)
{
    const TQueryCase& c = GetParam();
    Configure(c.dialect, c.encoding);
    // Two sample numbers in one query, so the answer has to cover both.
    const simtest::TSimRun run = Run(c.options + QStringList{u"query"_s, u"1000001"_s, u"9999999"_s});
    EXPECT_EQ(run.exitCode, c.exitCode) << simtest::Describe(run) << '\n' << Log();
    EXPECT_EQ(run.out, c.output) << simtest::Describe(run) << '\n' << Log();
    // Compared for the successful rows too, where it must be empty: a warning would fail them. The
    // line naming the encoding is not part of err; RunSim hands it over in run.encoding.
    EXPECT_EQ(run.err, c.error) << Log();
}

// GoogleTest accepts just letters, digits and underscores in these names and refuses duplicates,
// which binds the name column of the table.
INSTANTIATE_TEST_SUITE_P(Table, TSimQueryAgainstQuillon, ::testing::ValuesIn(kQueryCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// A verbose run shows the whole conversation on stderr, the answer on stdout.
TEST_F(TSimAgainstQuillon, VerboseTranscript)
{
    Configure(u"astm2"_s, 20);
    const simtest::TSimRun run =
        Run({u"--verbose"_s, u"--sender"_s, u"Host^2"_s, u"--encoding"_s, u"utf8"_s, u"query"_s, u"9999999"_s});
    ASSERT_EQ(run.exitCode, 0) << simtest::Describe(run);
    EXPECT_EQ(run.out,
              (QStringList{u"H|\\^&|||Host^2|||||||P|1|20261215102030"_s,
                           u"P|1"_s,
                           u"O|1|9999999||||20261215102030|||||||||||||||||||Y"_s,
                           u"L|1|N"_s}));
    QStringList lines = run.err.split(u'\n', Qt::SkipEmptyParts);
    // An ASSERT, because the lines are indexed next: 19 fixed lines and the header.
    ASSERT_EQ(lines.size(), 20) << run.err.toStdString();
    // The header carries the time of the run.
    EXPECT_TRUE(lines.at(2).startsWith(u"--> <STX>1H|\\^&|||Host^2|||||||P|1|"_s)) << lines.at(2).toStdString();
    // The header is checked by its beginning and then taken out, because its checksum changes with
    // the time as well.
    lines.removeAt(2);
    // The simulator sends its frames 1 to 3 between ENQ and EOT and waits for an ACK after each;
    // then the host opens its own transfer and counts from 1 again. The two digits after ETX are
    // the sum of the bytes from the frame number to ETX, modulo 256, in hexadecimal. For "3L|1|N"
    // that is 33+4C+7C+31+7C+4E, plus 0D for CR and 03 for ETX, which gives 206 and so 06. The
    // host's "4L|1|N" is one higher: 07.
    const QStringList expected = {
        u"--> <ENQ>"_s,
        u"<-- <ACK>"_s,
        u"<-- <ACK>"_s,
        u"--> <STX>2Q|1|^9999999||^^^ALL||||||||O<CR><ETX>C3<CR><LF>"_s,
        u"<-- <ACK>"_s,
        u"--> <STX>3L|1|N<CR><ETX>06<CR><LF>"_s,
        u"<-- <ACK>"_s,
        u"--> <EOT>"_s,
        u"<-- <ENQ>"_s,
        u"--> <ACK>"_s,
        u"<-- <STX>1H|\\^&|||Host^2|||||||P|1|20261215102030<CR><ETX>1D<CR><LF>"_s,
        u"--> <ACK>"_s,
        u"<-- <STX>2P|1<CR><ETX>3F<CR><LF>"_s,
        u"--> <ACK>"_s,
        u"<-- <STX>3O|1|9999999||||20261215102030|||||||||||||||||||Y<CR><ETX>80<CR><LF>"_s,
        u"--> <ACK>"_s,
        u"<-- <STX>4L|1|N<CR><ETX>07<CR><LF>"_s,
        u"--> <ACK>"_s,
        u"<-- <EOT>"_s,
    };
    EXPECT_EQ(lines, expected);
}

// One run of the result command, from the bytes of the message file to those of the file that
// Quillon saves.
struct TResultCase
{
    const char* name;
    int encoding;  // Quillon's setting
    QStringList options;
    QByteArray file;   // the message as the simulator reads it
    // The number the simulator must report as sent. It counts records and not frames: the long
    // record below counts once.
    int records;       // in the file
    QByteArray saved;  // the result file Quillon writes (Windows-1252)
    QString warning;   // on stderr
};

void PrintTo(const TResultCase& pCase, std::ostream* pOut)
{
    *pOut << pCase.name;
}

// A result message with a comment in Portuguese, lines ending in LF, CR LF and CR.
const QByteArray kMessage = "H|\\^&|||Host^2|||||||P|1\nP|1||SMP01\r\nO|1|SMP01||^^^GLU\rR|1|^^^GLU|98|mg/dL\n"
                            "C|1|L|Observa\xC3\xA7\xC3\xA3o\nL|1|N\n";
// kMessage as saved from frames: the frame number stays in front of the record, the mixed line
// endings all become CR LF, and the UTF-8 pairs C3 A7 and C3 A3 become the single bytes E7 and E3.
const QByteArray kFramedFile = "1H|\\^&|||Host^2|||||||P|1\r\n2P|1||SMP01\r\n3O|1|SMP01||^^^GLU\r\n4R|1|^^^GLU|98|"
                               "mg/dL\r\n5C|1|L|Observa\xE7\xE3o\r\n6L|1|N\r\n";
// The same six records sent without frames, hence without numbers.
const QByteArray kPlainFile = "H|\\^&|||Host^2|||||||P|1\r\nP|1||SMP01\r\nO|1|SMP01||^^^GLU\r\nR|1|^^^GLU|98|"
                              "mg/dL\r\nC|1|L|Observa\xE7\xE3o\r\nL|1|N\r\n";
// 11 characters and 600 more make 611, too long for one frame. The row LongRecord shows the split:
// the record begins in frame 3 and the next record has number 6, so it took frames 3, 4 and 5. The
// saved file keeps just the 3.
const QByteArray kLongResult = QByteArray("R|1|^^^GLU|") + QByteArray(600, 'x');

const TResultCase kResultCases[] = {
    {"FlowControl", 20, {u"--encoding"_s, u"utf8"_s}, kMessage, 6, kFramedFile, {}},
    {"FlowControlByteByByte", 20, {u"--encoding"_s, u"utf8"_s, u"--byte-by-byte"_s}, kMessage, 6, kFramedFile, {}},
    {"Plain", 20, {u"--encoding"_s, u"utf8"_s, u"--plain"_s}, kMessage, 6, kPlainFile, {}},
    {"PlainByteByByte",
     20,
     {u"--encoding"_s, u"utf8"_s, u"--plain"_s, u"--byte-by-byte"_s},
     kMessage,
     6,
     kPlainFile,
     {}},
    {"Utf16", 30, {u"--encoding"_s, u"utf16"_s}, kMessage, 6, kFramedFile, {}},
    {"Latin1", 40, {u"--encoding"_s, u"latin1"_s}, kMessage, 6, kFramedFile, {}},
    {"Utf8ByDefault", 20, {}, kMessage, 6, kFramedFile, {}},
    {"Win1252", 0, {u"--encoding"_s, u"win1252"_s}, kMessage, 6, kFramedFile, {}},
    // A file in Windows-1252, as Quillon saves them, is sent again as it was.
    {"Win1252File", 0, {u"--encoding"_s, u"win1252"_s, u"--plain"_s}, kPlainFile, 6, kPlainFile, {}},
    // A file in ISO-8859-1 is read as Windows-1252 and sent in UTF-8.
    {"Latin1FileByDefault", 20, {u"--plain"_s}, kPlainFile, 6, kPlainFile, {}},
    {"Ascii",
     10,
     {u"--encoding"_s, u"ascii"_s, u"--plain"_s},
     kMessage,
     6,
     QByteArray(kPlainFile).replace("Observa\xE7\xE3o", "Observa??o"),
     u"quillon-sim: warning: record 5 holds characters that the chosen encoding cannot carry; they are sent as "
     u"\"?\"\n"_s},
    // Intermediate frames, joined again by Quillon.
    {"LongRecord",
     20,
     {u"--encoding"_s, u"utf8"_s},
     "H|\\^&|||Host^2|||||||P|1\nP|1||SMP01\n" + kLongResult + "\nL|1|N\n",
     4,
     "1H|\\^&|||Host^2|||||||P|1\r\n2P|1||SMP01\r\n3" + kLongResult + "\r\n6L|1|N\r\n",
     {}},
};

class TSimResultsAgainstQuillon : public TSimAgainstQuillon, public ::testing::WithParamInterface<TResultCase>
{};

TEST_P(TSimResultsAgainstQuillon, QuillonSavesTheMessage)
{
    const TResultCase& c = GetParam();
    Configure(u"astm2"_s, c.encoding);
    // Kept apart from the results folder, whose listing below must show nothing but the saved
    // file.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString message = folder.filePath(u"message.txt"_s);
    {
        // The inner block closes the file, and so flushes it, before the simulator opens it.
        QFile file(message);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.file);
    }
    const simtest::TSimRun run = Run(c.options + QStringList{u"result"_s, message});
    ASSERT_EQ(run.exitCode, 0) << simtest::Describe(run) << '\n' << Log();
    EXPECT_EQ(run.out, QStringList{u"sent %1 records to 127.0.0.1:%2"_s.arg(c.records).arg(server.Port())});
    EXPECT_EQ(run.err, c.warning);
    // The simulator can end before Quillon has finished writing, so the test waits for the log
    // line about the save before it looks into the folder.
    ASSERT_TRUE(
        log.WaitFor([](const QStringList& pLines) { return !pLines.filter(u"*** Resultado SALVO: "_s).isEmpty(); }));
    // One message gives one file, named after the sample number in the O record.
    EXPECT_EQ(QDir(results.path()).entryList(QDir::Files), QStringList{u"SMP01.astm"_s});
    QFile saved(results.filePath(u"SMP01.astm"_s));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), c.saved) << Log();
}

INSTANTIATE_TEST_SUITE_P(Table, TSimResultsAgainstQuillon, ::testing::ValuesIn(kResultCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// ---- The encoding: --encoding, else the setting of --config, else Quillon's default

struct TEncodingCase
{
    // One choice of encoding: what Quillon uses, what the simulator is told, and the line in which
    // it says what it chose and why.
    const char* name;
    int quillon;  // Quillon's setting for the run
    // The "encoding" setting written to the --config file (TConfigJson, as
    // Quillon writes it); -1: Quillon's default left as quillon-demo leaves
    // it; -2: no --config.
    int configSetting;
    QStringList options;
    QString line;  // the encoding line on stderr; %1 the configuration file
    QStringList output;
};

void PrintTo(const TEncodingCase& pCase, std::ostream* pOut)
{
    *pOut << pCase.name;
}

// Has no %1, since no configuration file is involved; two tests further down expect the same line.
const QString kDefaultLine =
    u"quillon-sim: encoding utf8 (Quillon's default setting 20, as in quillon-demo's configuration)"_s;

// Besides the line, the decoded answer proves the choice. In "OptionBeatsConfig" Quillon sends
// Latin-1 while the file says 20: had the file won, the byte F3 of "ó" would be read as UTF-8,
// where it is not valid alone, and the answer would differ. "Option" gives UTF16 in capitals and
// expects it accepted and reported in lower case.
const TEncodingCase kEncodingCases[] = {
    {"Default", 20, -2, {}, kDefaultLine, Astm2Answer()},
    {"ConfigAsTheDemonstrationWritesIt",
     20,
     -1,
     {},
     u"quillon-sim: encoding utf8 (tcpServer/encoding 20 in %1)"_s,
     Astm2Answer()},
    {"ConfigLatin1", 40, 40, {}, u"quillon-sim: encoding latin1 (tcpServer/encoding 40 in %1)"_s, Astm2Answer()},
    {"ConfigUtf16", 30, 30, {}, u"quillon-sim: encoding utf16 (tcpServer/encoding 30 in %1)"_s, Astm2Answer()},
    {"ConfigAscii", 10, 10, {}, u"quillon-sim: encoding ascii (tcpServer/encoding 10 in %1)"_s, Astm2AnswerInAscii()},
    // Any other setting: Quillon reads Windows-1252.
    {"ConfigOther", 0, 0, {}, u"quillon-sim: encoding win1252 (tcpServer/encoding 0 in %1)"_s, Astm2AnswerInAscii()},
    {"OptionBeatsConfig",
     40,
     20,
     {u"--encoding"_s, u"latin1"_s},
     u"quillon-sim: encoding latin1 (--encoding)"_s,
     Astm2Answer()},
    {"Option", 30, -2, {u"--encoding"_s, u"UTF16"_s}, u"quillon-sim: encoding utf16 (--encoding)"_s, Astm2Answer()},
};

class TSimEncodingAgainstQuillon : public TSimAgainstQuillon, public ::testing::WithParamInterface<TEncodingCase>
{};

TEST_P(TSimEncodingAgainstQuillon, NamesTheEncodingAndDecodesTheAnswerWithIt)
{
    const TEncodingCase& c = GetParam();
    Configure(u"astm2"_s, c.quillon);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString configFile = folder.filePath(u"quillon.json"_s);
    QStringList options = kHost2 + c.options;
    // -2 leaves out both the file and the --config option, so the simulator falls back on the
    // option or the default.
    if (c.configSetting != -2) {
        TConfigJson written(configFile);
        // For -1 nothing is saved here: the row relies on the file being there, with its default
        // of 20, once the TConfigJson has been constructed.
        if (c.configSetting != -1) {
            // Changes one value in a copy of the current settings, so the rest of the file stays
            // as Quillon would write it. Save is needed after Publish because the simulator reads
            // the file.
            TConfigValues values = *written.Snapshot();
            values.tcpServer.encoding = c.configSetting;
            written.Publish(values);
            written.Save();
        }
        options += QStringList{u"--config"_s, configFile};
    }
    const simtest::TSimRun run = Run(options + QStringList{u"query"_s, u"1000001"_s, u"9999999"_s});
    EXPECT_EQ(run.exitCode, 0) << simtest::Describe(run) << '\n' << Log();
    // arg() on a text without a place marker makes Qt print a warning, so the file name is put in
    // just where the line asks for it.
    EXPECT_EQ(run.encoding, c.line.contains(u"%1"_s) ? c.line.arg(configFile) : c.line);
    EXPECT_EQ(run.out, c.output) << simtest::Describe(run);
    EXPECT_EQ(run.err, QString());
}

INSTANTIATE_TEST_SUITE_P(Table, TSimEncodingAgainstQuillon, ::testing::ValuesIn(kEncodingCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// The README's example result file against the demonstration's setting: sent
// and saved without a warning on either side.
TEST_F(TSimAgainstQuillon, ReadmeExampleResultFileDrawsNoWarning)
{
    Configure(u"astm2"_s, 20);
    // The path climbs from the test data to the example itself, so an edit to that file is tested
    // here too.
    const QString example = QStringLiteral(QUILLON_TEST_DATA_DIR "/../../tools/sim/examples/result.astm");
    ASSERT_TRUE(QFile::exists(example)) << example.toStdString();
    const simtest::TSimRun run = Run({u"result"_s, example});
    ASSERT_EQ(run.exitCode, 0) << simtest::Describe(run) << '\n' << Log();
    // No --encoding is given, so the run also shows that the default suits the example.
    EXPECT_EQ(run.encoding, kDefaultLine);
    EXPECT_EQ(run.err, QString());
    ASSERT_TRUE(
        log.WaitFor([](const QStringList& pLines) { return !pLines.filter(u"*** Resultado SALVO: "_s).isEmpty(); }));
    // Looked at after the save has been logged, so warnings from receiving the message are already
    // in the log.
    EXPECT_TRUE(log.Lines().filter(u"[AVISO]"_s).isEmpty()) << Log();
    QFile saved(results.filePath(u"SMP01.astm"_s));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // C9 is "É" in Windows-1252. Had the UTF-8 bytes C3 89 been saved unchanged, this would not
    // match.
    EXPECT_TRUE(saved.readAll().contains("SILVA^JOS\xC9")) << Log();
}

// The default follows the one of Quillon's configuration, which quillon-demo keeps.
TEST(TSimEncodingDefault, IsQuillonsDefaultSetting)
{
    // Ties the number in kDefaultLine to the real default: if Quillon's changes, this fails and
    // points to the simulator's.
    EXPECT_EQ(TConfigJson().Snapshot()->tcpServer.encoding, 20);
    // The exit code is left unchecked, as no host is expected on port 1; the encoding is named
    // even so.
    const simtest::TSimRun run = simtest::RunSim({u"--port"_s, u"1"_s, u"query"_s, u"1000001"_s});
    EXPECT_EQ(run.encoding, kDefaultLine);
}

// A --config that cannot give the encoding stops before anything is sent.
TEST(TSimEncodingConfig, UnusableFilesAreRefused)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The rows go from a file that cannot be read, through broken JSON and a wrong top level, to a
    // missing or unsuitable value. The text "20" and the fraction 20.5 are refused and not
    // converted, so a damaged setting cannot quietly choose an encoding.
    const struct
    {
        const char* name;
        QByteArray contents;  // empty: no file
        QString error;        // %1: the file
    } rows[] = {
        {"Missing", {}, u"quillon-sim: cannot read %1: No such file or directory\n"_s},
        {"NotJson", "{\"tcpServer\": ", u"quillon-sim: %1 is no Quillon configuration: unterminated object\n"_s},
        {"NotAnObject", "[1, 2]", u"quillon-sim: %1 is no Quillon configuration: not a JSON object\n"_s},
        {"NoTcpServer", "{}", u"quillon-sim: %1 holds no integer tcpServer/encoding\n"_s},
        {"EncodingText",
         R"({"tcpServer": {"encoding": "20"}})",
         u"quillon-sim: %1 holds no integer tcpServer/encoding\n"_s},
        {"EncodingFraction",
         R"({"tcpServer": {"encoding": 20.5}})",
         u"quillon-sim: %1 holds no integer tcpServer/encoding\n"_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = folder.filePath(QString::fromLatin1(row.name) + u".json"_s);
        // The "Missing" row writes nothing, so its path leads nowhere. For the others, the file is
        // closed at the end of this block, before the simulator reads it.
        if (!row.contents.isEmpty()) {
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(row.contents);
        }
        // Port 1: nothing listens there, and nothing may be tried.
        const simtest::TSimRun run = simtest::RunSim({u"--port"_s, u"1"_s, u"--config"_s, file, u"query"_s, u"1"_s});
        EXPECT_EQ(run.exitCode, 1) << simtest::Describe(run);
        // Empty because the run stops before an encoding is settled; the simulator does not fall
        // back on its default when a given file is unusable.
        EXPECT_EQ(run.encoding, QString());
        EXPECT_EQ(run.err, row.error.arg(file));
        EXPECT_TRUE(run.out.isEmpty());
    }
}

}  // namespace
