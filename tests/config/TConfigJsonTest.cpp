/*
 * Checks how the JSON configuration is loaded, created, published and saved, against files in the
 * test data folder and the same values built in code. Most tests write a file into a temporary
 * folder, construct a TConfigJson on it, which loads it or creates it when missing, and compare
 * the snapshot, the error message or the bytes on disk. FullValues and full.json describe one
 * configuration and serve both directions, load and save, so a change to one needs the same change
 * in the other. Row tables derive their cases from that file through small edits.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ConfigPrinters.h"
#include "QtPrinters.h"
#include "auth/TBCrypt.h"
#include "config/TConfigJson.h"

using namespace Qt::StringLiterals;

namespace {

// The macro is joined to the literal after it by the preprocessor, so the build must define it as
// a quoted string, without a slash at its end.
QString DataFile(const QString& pName)
{
    return QStringLiteral(QUILLON_TEST_DATA_DIR "/config/") + pName;
}

// Returns an empty array after a recorded failure, as the return type rules out an ASSERT macro.
// Comparing two files that are both unreadable would therefore find them equal, but the test still
// fails through ADD_FAILURE.
QByteArray ReadBytes(const QString& pFileName)
{
    QFile file(pFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << pFileName.toStdString();
        return {};
    }
    return file.readAll();
}

// A failed ASSERT leaves this function but not the test that called it, which goes on with the
// file as it is. The file is closed, and its buffer written out, when the QFile goes at the end,
// so callers can read it back at once.
void WriteBytes(const QString& pFileName, const QByteArray& pBytes)
{
    QFile file(pFileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << pFileName.toStdString();
    ASSERT_EQ(file.write(pBytes), pBytes.size());
}

// Permission bits of a file, or -1 when it cannot be examined, which equals no mode. The mask
// drops the file type: a regular file's 0100600 becomes 0600. The set-id and sticky bits stay in,
// so an unexpected one would show as well.
int ModeOf(const QString& pFileName)
{
    // The keyword struct is needed because a function of the same name hides the type.
    struct stat info
    {};
    if (::stat(QFile::encodeName(pFileName).constData(), &info) != 0) {
        return -1;
    }
    return static_cast<int>(info.st_mode & 07777);
}

// The values of tests/data/config/full.json.
TConfigValues FullValues()
{
    // Both the expected result of loading full.json and the input for saving it again byte by
    // byte. Tests take a fresh copy and change the fields their case is about.
    TConfigValues values;
    values.adminPassword = u"$2y$10$abc/defghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNO"_s;
    // The password holds a quote, a backslash and control characters, which JSON can carry only as
    // escapes, so loading and saving both go through the escape rules.
    values.myDBInfo = {u"lis-server/3050"_s, u"C:\\Corvel\\Dados\\CORVEL.FDB"_s, u"SYSDBA"_s, u"p\"w\\/d\tx\b\f\n\r"_s};
    values.analyzer.name = u"Bioquímica 1"_s;
    values.analyzer.corvelId = 42;
    values.analyzer.dialect = u"astm2"_s;
    values.analyzer.directoryToResults = u"C:\\Resultados\\Laboratório"_s;
    values.analyzer.AddExam(10, u"Hemograma"_s, u"HB, HT;VCM"_s);
    // An exam with id 0 and no texts is still an entry of the list, and the next one has a
    // negative id; neither may be dropped or corrected.
    values.analyzer.AddExam(0, QString(), QString());
    values.analyzer.AddExam(-3, u"Glicose ç"_s, u"GLI"_s);
    values.tcpServer.encoding = 40;
    values.tcpServer.port = 6001;
    values.tcpServer.maxConnections = 32;
    QString invalid;
    EXPECT_TRUE(TAllowedHosts::Parse(
        {u"192.168.0.20"_s, u"10.1.2.0/24"_s, u"fd00::/8"_s}, values.tcpServer.allowedHosts, invalid));
    // The three flags that LoadRules removes or sets to null are true here, so their fall back to
    // false is visible. startWithWindows is false for the opposite reason: its row turns it on.
    values.activeServerOnStart = true;
    values.startWithWindows = false;
    values.startMinimized = true;
    values.dbReconnectInterval = 45;
    values.metricsFile = u"metricas/quillon.prom"_s;
    values.debugMode = true;
    return values;
}

// One change to the full file: the value at a slash-separated key path,
// given as JSON text, or removed when value is nullptr.
struct TEdit
{
    // Names members of objects, not elements of a list: to change one exam, a row gives the whole
    // "analyzer/exams" list anew.
    const char* path;
    // A nullptr and the text "null" are different cases: the first takes the key out, the second
    // leaves it with a JSON null.
    const char* value;
};

// Walks down one key per call, working on its own copy of the key list. For "analyzer/name" the
// outer call takes "analyzer", the inner one gets "name" alone and changes that member. A missing
// object on the way is created, since toObject gives an empty one.
void SetAt(QJsonObject& pObject, QStringList pKeys, const char* pValue)
{
    const QString key = pKeys.takeFirst();
    if (!pKeys.isEmpty()) {
        // The child is a copy, so it has to be inserted again after the change; without that the
        // edit would be lost.
        QJsonObject child = pObject.value(key).toObject();
        SetAt(child, pKeys, pValue);
        pObject.insert(key, child);
    } else if (pValue == nullptr) {
        pObject.remove(key);
    } else {
        // A QJsonDocument holds an array or an object, so a bare value is parsed inside brackets:
        // "null" becomes [null] and element 0 is taken out. Text that is not JSON gives a document
        // that is no array and fails the check.
        const QJsonDocument wrapped = QJsonDocument::fromJson(QByteArray("[") + pValue + "]");
        ASSERT_TRUE(wrapped.isArray()) << pValue;
        pObject.insert(key, wrapped.array().at(0));
    }
}

// Applies the edits in order, so a later one wins over an earlier one at the same path. The result
// goes through Qt's writer and does not keep the layout of full.json; it is meant for tests that
// look at values and messages.
QByteArray EditedFullFile(const std::vector<TEdit>& pEdits)
{
    QJsonObject root = QJsonDocument::fromJson(ReadBytes(DataFile(u"full.json"_s))).object();
    for (const TEdit& edit : pEdits) {
        SetAt(root, QString::fromUtf8(edit.path).split(u'/'), edit.value);
    }
    return QJsonDocument(root).toJson();
}

class TConfigJsonTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on the
    // folder being there.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString Path(const QString& pName = u"quillon.json"_s) const { return dir.filePath(pName); }

    // GoogleTest builds a new fixture for each test, so no test sees another's files; the folder
    // and its contents are removed with it. Rows within one test do share it, and a row overwrites
    // the file of the one before.
    QTemporaryDir dir;
};

TEST_F(TConfigJsonTest, FullFileLoads)
{
    const TConfigJson config(DataFile(u"full.json"_s));
    EXPECT_EQ(config.fileName(), DataFile(u"full.json"_s));
    EXPECT_EQ(*config.Snapshot(), FullValues());
}

// Each row makes one change to the file and the matching change to the expected values, so the
// comparison also shows that nothing else moved. A missing key and a null give the same default in
// the settings tried both ways here. The reconnect interval has a floor: 1, 0 and -30 become 5,
// while 5 and 6 stay and a missing key gives 30.
TEST_F(TConfigJsonTest, LoadRules)
{
    using TExpect = std::function<void(TConfigValues&)>;
    const struct
    {
        const char* name;
        std::vector<TEdit> edits;
        // Changes a copy of FullValues into what the edited file must load as. An empty body means
        // that the edit has no effect.
        TExpect expect;
    } rows[] = {
        {"empty server", {{"database/server", "\"\""}}, [](auto& v) { v.myDBInfo.server = u"/3050"_s; }},
        {"blank server kept", {{"database/server", "\" \""}}, [](auto& v) { v.myDBInfo.server = u" "_s; }},
        {"empty host", {{"database/server", "\"/3051\""}}, [](auto& v) { v.myDBInfo.server = u"/3051"_s; }},
        {"empty user", {{"database/user", "\"\""}}, [](auto& v) { v.myDBInfo.user = u"sysdba"_s; }},
        {"empty password", {{"database/password", "\"\""}}, [](auto& v) { v.myDBInfo.password.clear(); }},
        {"database path missing", {{"database/database", nullptr}}, [](auto& v) { v.myDBInfo.database.clear(); }},
        {"database path null", {{"database/database", "null"}}, [](auto& v) { v.myDBInfo.database.clear(); }},
        {"name missing", {{"analyzer/name", nullptr}}, [](auto& v) { v.analyzer.name.clear(); }},
        {"name null", {{"analyzer/name", "null"}}, [](auto& v) { v.analyzer.name.clear(); }},
        {"corvelId missing", {{"analyzer/corvelId", nullptr}}, [](auto& v) { v.analyzer.corvelId = 0; }},
        {"corvelId null", {{"analyzer/corvelId", "null"}}, [](auto& v) { v.analyzer.corvelId = 0; }},
        {"corvelId largest", {{"analyzer/corvelId", "2147483647"}}, [](auto& v) { v.analyzer.corvelId = INT_MAX; }},
        {"corvelId smallest", {{"analyzer/corvelId", "-2147483648"}}, [](auto& v) { v.analyzer.corvelId = INT_MIN; }},
        {"corvelId written 7.0", {{"analyzer/corvelId", "7.0"}}, [](auto& v) { v.analyzer.corvelId = 7; }},
        {"corvelId written 1e3", {{"analyzer/corvelId", "1e3"}}, [](auto& v) { v.analyzer.corvelId = 1000; }},
        {"dialect missing", {{"analyzer/dialect", nullptr}}, [](auto& v) { v.analyzer.dialect = u"auto"_s; }},
        {"dialect null", {{"analyzer/dialect", "null"}}, [](auto& v) { v.analyzer.dialect = u"auto"_s; }},
        {"dialect empty", {{"analyzer/dialect", "\"\""}}, [](auto& v) { v.analyzer.dialect = u"auto"_s; }},
        {"dialect unknown", {{"analyzer/dialect", "\"mindray\""}}, [](auto& v) { v.analyzer.dialect = u"auto"_s; }},
        {"dialect Meril", {{"analyzer/dialect", "\"Meril\""}}, [](auto& v) { v.analyzer.dialect = u"Meril"_s; }},
        {"dialect ASTM2", {{"analyzer/dialect", "\"ASTM2\""}}, [](auto& v) { v.analyzer.dialect = u"ASTM2"_s; }},
        {"dialect auto", {{"analyzer/dialect", "\"auto\""}}, [](auto& v) { v.analyzer.dialect = u"auto"_s; }},
        {"results folder missing",
         {{"analyzer/directoryToResults", nullptr}},
         [](auto& v) { v.analyzer.directoryToResults.clear(); }},
        {"legacy exams",
         {{"analyzer/exams", nullptr}, {"analyzer/examsIds", "\"12[HB,HT];15; 20[GLI\""}},
         [](auto& v) {
             // The old text form lists exams between semicolons, with the attributes in brackets.
             // "12[HB,HT];15; 20[GLI" gives three: 12 with "HB,HT", 15 without attributes, and 20
             // with "GLI", although a blank comes before it and its bracket is not closed. The old
             // form has no descriptions.
             v.analyzer.exams = {{12, {}, u"HB,HT"_s}, {15, {}, {}}, {20, {}, u"GLI"_s}};
         }},
        {"legacy exams with exams null",
         {{"analyzer/exams", "null"}, {"analyzer/examsIds", "\"7[A;B]\""}},
         [](auto& v) {
             // A semicolon inside the brackets ends the entry too: "7[A;B]" gives exam 7 with "A",
             // and the rest, "B]", gives no exam.
             v.analyzer.exams = {{7, {}, u"A"_s}};
         }},
        {"legacy key missing too", {{"analyzer/exams", nullptr}}, [](auto& v) { v.analyzer.ClearExams(); }},
        {"legacy key null",
         {{"analyzer/exams", nullptr}, {"analyzer/examsIds", "null"}},
         [](auto& v) { v.analyzer.ClearExams(); }},
        {"legacy key ignored beside exams",
         {{"analyzer/exams", "[]"}, {"analyzer/examsIds", "\"1[A]\""}},
         [](auto& v) { v.analyzer.ClearExams(); }},
        {"exam members missing or null",
         {{"analyzer/exams", R"([{}, {"id": null, "description": null, "attributes": null}])"}},
         [](auto& v) {
             // An empty object and one whose members are null both load as an exam with id 0 and
             // no texts; neither is skipped.
             v.analyzer.exams = {{0, {}, {}}, {0, {}, {}}};
         }},
        {"duplicate exam ids kept",
         {{"analyzer/exams", R"([{"id": 4, "attributes": "A"}, {"id": 4, "description": "B"}])"}},
         [](auto& v) {
             // Ids need not be unique: both exams stay, in the order of the file.
             v.analyzer.exams = {{4, {}, u"A"_s}, {4, u"B"_s, {}}};
         }},
        {"port missing", {{"tcpServer/port", nullptr}}, [](auto& v) { v.tcpServer.port = 6000; }},
        {"port null", {{"tcpServer/port", "null"}}, [](auto& v) { v.tcpServer.port = 6000; }},
        {"port out of the TCP range kept", {{"tcpServer/port", "70000"}}, [](auto& v) { v.tcpServer.port = 70000; }},
        {"other encoding kept", {{"tcpServer/encoding", "1252"}}, [](auto& v) { v.tcpServer.encoding = 1252; }},
        {"maxConnections missing",
         {{"tcpServer/maxConnections", nullptr}},
         [](auto& v) { v.tcpServer.maxConnections = 256; }},
        {"maxConnections null",
         {{"tcpServer/maxConnections", "null"}},
         [](auto& v) { v.tcpServer.maxConnections = 256; }},
        {"maxConnections 1", {{"tcpServer/maxConnections", "1"}}, [](auto& v) { v.tcpServer.maxConnections = 1; }},
        {"maxConnections largest",
         {{"tcpServer/maxConnections", "2147483647"}},
         [](auto& v) { v.tcpServer.maxConnections = INT_MAX; }},
        {"allowedHosts missing",
         {{"tcpServer/allowedHosts", nullptr}},
         [](auto& v) { v.tcpServer.allowedHosts = TAllowedHosts(); }},
        {"allowedHosts null",
         {{"tcpServer/allowedHosts", "null"}},
         [](auto& v) { v.tcpServer.allowedHosts = TAllowedHosts(); }},
        {"allowedHosts empty",
         {{"tcpServer/allowedHosts", "[]"}},
         [](auto& v) { v.tcpServer.allowedHosts = TAllowedHosts(); }},
        {"allowedHosts widest prefixes",
         {{"tcpServer/allowedHosts", R"(["::1", "10.0.0.1/32", "0.0.0.0/0", "fd00::1/128", "::ffff:10.0.0.0/104"])"}},
         [](auto& v) {
             QString invalid;
             // The expected list is parsed from the same five texts as the row's JSON, as the
             // entries come about through Parse. The name invalid has to exist for the call,
             // although nothing reads it here.
             EXPECT_TRUE(TAllowedHosts::Parse(
                 {u"::1"_s, u"10.0.0.1/32"_s, u"0.0.0.0/0"_s, u"fd00::1/128"_s, u"::ffff:10.0.0.0/104"_s},
                 v.tcpServer.allowedHosts,
                 invalid));
         }},
        {"flags missing",
         {{"activeServerOnStart", nullptr}, {"startMinimized", nullptr}, {"debugMode", nullptr}},
         [](auto& v) { v.activeServerOnStart = v.startMinimized = v.debugMode = false; }},
        {"flags null",
         {{"activeServerOnStart", "null"}, {"startMinimized", "null"}, {"debugMode", "null"}},
         [](auto& v) { v.activeServerOnStart = v.startMinimized = v.debugMode = false; }},
        {"startWithWindows true", {{"startWithWindows", "true"}}, [](auto& v) { v.startWithWindows = true; }},
        {"interval 1", {{"dbReconnectInterval", "1"}}, [](auto& v) { v.dbReconnectInterval = 5; }},
        {"interval 0", {{"dbReconnectInterval", "0"}}, [](auto& v) { v.dbReconnectInterval = 5; }},
        {"interval negative", {{"dbReconnectInterval", "-30"}}, [](auto& v) { v.dbReconnectInterval = 5; }},
        {"interval 5", {{"dbReconnectInterval", "5"}}, [](auto& v) { v.dbReconnectInterval = 5; }},
        {"interval 6", {{"dbReconnectInterval", "6"}}, [](auto& v) { v.dbReconnectInterval = 6; }},
        {"interval missing", {{"dbReconnectInterval", nullptr}}, [](auto& v) { v.dbReconnectInterval = 30; }},
        {"interval null", {{"dbReconnectInterval", "null"}}, [](auto& v) { v.dbReconnectInterval = 30; }},
        {"astm is not read", {{"astm", "[1, \"x\"]"}}, [](auto&) {}},
        {"astm missing", {{"astm", nullptr}}, [](auto&) {}},
        {"unknown keys ignored", {{"extra", "{\"a\": 1}"}, {"analyzer/extra", "null"}}, [](auto&) {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteBytes(Path(), EditedFullFile(row.edits));
        TConfigValues expected = FullValues();
        row.expect(expected);
        // An error is caught within its row, so it is reported under that row's name and the rows
        // after it still run.
        try {
            const TConfigJson config(Path());
            EXPECT_EQ(*config.Snapshot(), expected);
        } catch (const EConfigError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Writes no byte-order mark, as the encoder adds one only when asked. The rows put the mark in
// front themselves, and the row that tests its absence depends on this. The byte order is named,
// so the bytes do not depend on the machine.
QByteArray Utf16(const QByteArray& pUtf8, QStringConverter::Encoding pEncoding)
{
    QStringEncoder encoder(pEncoding);
    return encoder(QString::fromUtf8(pUtf8));
}

TEST_F(TConfigJsonTest, ByteOrderMarkIsHonoured)
{
    // UTF-16 with its mark is what some editors save as "Unicode".
    const QByteArray full = ReadBytes(DataFile(u"full.json"_s));
    // Three marks for the same text: EF BB BF for UTF-8, FF FE and FE FF for the two orders of
    // UTF-16. All must load to the same values, so the mark has to be taken off before parsing.
    const struct
    {
        const char* name;
        QByteArray bytes;
    } rows[] = {
        {"UTF-8", "\xEF\xBB\xBF" + full},
        {"UTF-16 little-endian", "\xFF\xFE" + Utf16(full, QStringConverter::Utf16LE)},
        {"UTF-16 big-endian", "\xFE\xFF" + Utf16(full, QStringConverter::Utf16BE)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteBytes(Path(), row.bytes);
        const TConfigJson config(Path());
        EXPECT_EQ(*config.Snapshot(), FullValues());
    }
}

// UTF-16 that cannot be decoded exactly is an error that names the file, not text with replacement
// characters. Without a mark nothing says that the bytes are UTF-16, so that row expects the
// message for invalid JSON instead.
TEST_F(TConfigJsonTest, BrokenUtf16IsRefused)
{
    const QByteArray full = ReadBytes(DataFile(u"full.json"_s));
    QByteArray loneInText = Utf16(full, QStringConverter::Utf16LE);
    const QByteArray name = Utf16("Bioquímica", QStringConverter::Utf16LE);
    // The bytes 00 D8 are the unit D800 in little-endian order and take the place of the first
    // letter of the name; mid(2) drops that letter's two bytes, so the length stays even and the
    // lone half is the sole defect. The length 2 is given because the first byte is zero, which
    // would end a C string.
    loneInText.replace(name, QByteArray("\x00\xD8", 2) + name.mid(2));
    // replace does nothing when the name is not found, and the row would then hold an intact file;
    // a change of the name in full.json is noticed here.
    ASSERT_NE(loneInText, Utf16(full, QStringConverter::Utf16LE));
    const struct
    {
        const char* name;
        QByteArray bytes;
        QString messagePart;
    } rows[] = {
        {"without a byte-order mark", Utf16(full, QStringConverter::Utf16LE), u"JSON válido"_s},
        {"odd number of bytes", "\xFF\xFE" + Utf16(full, QStringConverter::Utf16LE) + "\n", u"UTF-16"_s},
        {"lone surrogate", "\xFF\xFE" + loneInText, u"UTF-16"_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteBytes(Path(), row.bytes);
        try {
            const TConfigJson config(Path());
            ADD_FAILURE() << "loaded without error";
        } catch (const EConfigError& e) {
            EXPECT_TRUE(e.Message().contains(Path())) << e.what();
            EXPECT_TRUE(e.Message().contains(row.messagePart)) << e.what();
        }
        // A refused file must stay as it was, so that the user can still mend it.
        EXPECT_EQ(ReadBytes(Path()), row.bytes);
    }
}

TEST_F(TConfigJsonTest, EscapedSurrogatesMustComeInPairs)
{
    // A lone half of a pair is no character: saved again it would become "?".
    const QByteArray full = ReadBytes(DataFile(u"full.json"_s));
    // The halves D83E and DDEA make one character: 0x10000 + 0x3E * 0x400 + 0x1EA = 0x1F9EA. The
    // other rows hold a half without its partner, or the two in the wrong order, in different
    // settings, and the message must name the setting.
    const struct
    {
        const char* name;
        const char* original;  // text of full.json that is replaced
        // Put into the raw bytes of the file rather than through SetAt, which would parse the
        // escapes and write the text anew, so the loader sees exactly this spelling.
        const char* escaped;
        // The path as messages give it, where lists count from 1: exams[3] is the element with
        // index 2 in the code below.
        const char* key;
        // The description that must be loaded, or no value when the file must be refused; the two
        // branches below are chosen by it.
        std::optional<QString> loaded;
    } rows[] = {
        {"pair", "\"Glicose \xC3\xA7\"", "\"tubo \\ud83e\\uddea\"", "analyzer/exams[3]/description", u"tubo 🧪"_s},
        {"pair in upper case",
         "\"Glicose \xC3\xA7\"",
         "\"\\uD83E\\uDDEA\"",
         "analyzer/exams[3]/description",
         u"🧪"_s},
        {"lone high half", "\"Glicose \xC3\xA7\"", "\"tubo \\ud83e\"", "analyzer/exams[3]/description", std::nullopt},
        {"high half before a letter",
         "\"Glicose \xC3\xA7\"",
         "\"\\ud800x\"",
         "analyzer/exams[3]/description",
         std::nullopt},
        {"lone low half", "\"SYSDBA\"", "\"\\udc00\"", "database/user", std::nullopt},
        {"halves in the wrong order", "\"astm2\"", "\"\\udc00\\ud800\"", "analyzer/dialect", std::nullopt},
        {"two high halves", "\"$2y$10$abc", "\"\\ud800\\ud800$2y$10$abc", "adminPassword", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray bytes = full;
        // Without this text the replacement would change nothing and the row would test the plain
        // file. The row for two high halves replaces just the start of the stored password and
        // leaves its end in place.
        ASSERT_TRUE(bytes.contains(row.original));
        bytes.replace(row.original, row.escaped);
        WriteBytes(Path(), bytes);
        try {
            const TConfigJson config(Path());
            if (row.loaded.has_value()) {
                TConfigValues expected = FullValues();
                expected.analyzer.exams[2].description = *row.loaded;
                EXPECT_EQ(*config.Snapshot(), expected);
            } else {
                ADD_FAILURE() << "loaded without error";
            }
        } catch (const EConfigError& e) {
            EXPECT_FALSE(row.loaded.has_value()) << e.what();
            EXPECT_TRUE(e.Message().contains(Path())) << e.what();
            EXPECT_TRUE(e.Message().contains(u'"' + QString::fromUtf8(row.key) + u'"')) << e.what();
            // Code 0 stands for an error in the content; when a system call fails, the code is its
            // errno, as the tests for saving show.
            EXPECT_EQ(e.Code(), 0);
        }
        EXPECT_EQ(ReadBytes(Path()), bytes);
    }
}

// A value that is wrong rather than absent is refused, and the message says where it is and what
// was expected. Objects such as "analyzer" may not be missing or null, unlike many single
// settings. Integers must fit 32 bits: 2147483648 is one past the largest and is refused, as are
// 20.5 and the text "12". A maxConnections of 0 is refused, whereas LoadRules shows a reconnect
// interval of 0 being raised instead.
TEST_F(TConfigJsonTest, LoadFailuresNameFileKeyAndExpectedType)
{
    const struct
    {
        const char* name;
        // For contents that edits to a valid file cannot give: broken JSON, an empty file, or a
        // list at the top level. It is nullptr in the rows that use edits.
        const char* rawText;  // used instead of edits when set
        std::vector<TEdit> edits;
        // Pieces that must each occur in the message, in whatever order. List positions count from
        // 1, so the 2 in [{"id": 1}, 2] is reported as "analyzer/exams[2]".
        QStringList messageParts;
    } rows[] = {
        {"not JSON", "{\"adminPassword\": ", {}, {u"JSON válido"_s}},
        {"empty file", "", {}, {u"JSON válido"_s}},
        {"trailing garbage", "{} x", {}, {u"JSON válido"_s}},
        {"top level array", "[{}]", {}, {u"nível principal"_s, u"um objeto"_s}},
        {"analyzer missing", nullptr, {{"analyzer", nullptr}}, {u"\"analyzer\""_s, u"um objeto"_s}},
        {"analyzer not an object", nullptr, {{"analyzer", "[]"}}, {u"\"analyzer\""_s, u"um objeto"_s}},
        {"analyzer null", nullptr, {{"analyzer", "null"}}, {u"\"analyzer\""_s, u"null"_s}},
        {"exams not an array", nullptr, {{"analyzer/exams", "{}"}}, {u"\"analyzer/exams\""_s, u"uma lista"_s}},
        {"exam not an object",
         nullptr,
         {{"analyzer/exams", "[{\"id\": 1}, 2]"}},
         {u"\"analyzer/exams[2]\""_s, u"um objeto"_s}},
        {"adminPassword missing", nullptr, {{"adminPassword", nullptr}}, {u"\"adminPassword\""_s, u"um texto"_s}},
        {"adminPassword null", nullptr, {{"adminPassword", "null"}}, {u"\"adminPassword\""_s, u"um texto"_s}},
        {"database missing", nullptr, {{"database", nullptr}}, {u"\"database\""_s, u"um objeto"_s}},
        {"database a string", nullptr, {{"database", "\"x\""}}, {u"\"database\""_s, u"um objeto"_s}},
        {"server missing", nullptr, {{"database/server", nullptr}}, {u"\"database/server\""_s, u"um texto"_s}},
        {"user missing", nullptr, {{"database/user", nullptr}}, {u"\"database/user\""_s, u"um texto"_s}},
        {"password missing", nullptr, {{"database/password", nullptr}}, {u"\"database/password\""_s, u"um texto"_s}},
        {"tcpServer missing", nullptr, {{"tcpServer", nullptr}}, {u"\"tcpServer\""_s, u"um objeto"_s}},
        {"encoding missing",
         nullptr,
         {{"tcpServer/encoding", nullptr}},
         {u"\"tcpServer/encoding\""_s, u"inteiro de 32 bits"_s}},
        {"encoding null",
         nullptr,
         {{"tcpServer/encoding", "null"}},
         {u"\"tcpServer/encoding\""_s, u"inteiro de 32 bits"_s}},
        {"server a number", nullptr, {{"database/server", "3050"}}, {u"\"database/server\""_s, u"um texto"_s}},
        {"name a number", nullptr, {{"analyzer/name", "1"}}, {u"\"analyzer/name\""_s, u"um texto"_s}},
        {"dialect a number", nullptr, {{"analyzer/dialect", "2"}}, {u"\"analyzer/dialect\""_s, u"um texto"_s}},
        {"corvelId a string",
         nullptr,
         {{"analyzer/corvelId", "\"12\""}},
         {u"\"analyzer/corvelId\""_s, u"inteiro de 32 bits"_s}},
        {"exam id a string",
         nullptr,
         {{"analyzer/exams", "[{\"id\": \"1\"}]"}},
         {u"\"analyzer/exams[1]/id\""_s, u"inteiro de 32 bits"_s}},
        {"exam attributes a list",
         nullptr,
         {{"analyzer/exams", "[{\"attributes\": [\"A\"]}]"}},
         {u"\"analyzer/exams[1]/attributes\""_s, u"um texto"_s}},
        {"legacy key a number",
         nullptr,
         {{"analyzer/exams", nullptr}, {"analyzer/examsIds", "12"}},
         {u"\"analyzer/examsIds\""_s, u"um texto"_s}},
        {"port a string", nullptr, {{"tcpServer/port", "\"6000\""}}, {u"\"tcpServer/port\""_s, u"inteiro"_s}},
        {"flag a string", nullptr, {{"debugMode", "\"true\""}}, {u"\"debugMode\""_s, u"true ou false"_s}},
        {"flag a number", nullptr, {{"startMinimized", "1"}}, {u"\"startMinimized\""_s, u"true ou false"_s}},
        {"interval a flag",
         nullptr,
         {{"dbReconnectInterval", "true"}},
         {u"\"dbReconnectInterval\""_s, u"inteiro de 32 bits"_s}},
        {"corvelId 2^31",
         nullptr,
         {{"analyzer/corvelId", "2147483648"}},
         {u"\"analyzer/corvelId\""_s, u"2147483648"_s, u"inteiro de 32 bits"_s}},
        {"corvelId below -2^31",
         nullptr,
         {{"analyzer/corvelId", "-2147483649"}},
         {u"\"analyzer/corvelId\""_s, u"inteiro de 32 bits"_s}},
        {"encoding a fraction",
         nullptr,
         {{"tcpServer/encoding", "20.5"}},
         {u"\"tcpServer/encoding\""_s, u"20.5"_s, u"inteiro de 32 bits"_s}},
        {"interval huge",
         nullptr,
         {{"dbReconnectInterval", "1e300"}},
         {u"\"dbReconnectInterval\""_s, u"inteiro de 32 bits"_s}},
        {"port 2^32", nullptr, {{"tcpServer/port", "4294967296"}}, {u"\"tcpServer/port\""_s, u"inteiro de 32 bits"_s}},
        {"exam id a fraction",
         nullptr,
         {{"analyzer/exams", "[{\"id\": 0.5}]"}},
         {u"\"analyzer/exams[1]/id\""_s, u"inteiro de 32 bits"_s}},
        {"maxConnections 0",
         nullptr,
         {{"tcpServer/maxConnections", "0"}},
         {u"\"tcpServer/maxConnections\" vale 0; esperado: um número inteiro de 1 em diante."_s}},
        {"maxConnections negative",
         nullptr,
         {{"tcpServer/maxConnections", "-1"}},
         {u"\"tcpServer/maxConnections\" vale -1; esperado: um número inteiro de 1 em diante."_s}},
        {"maxConnections a string",
         nullptr,
         {{"tcpServer/maxConnections", "\"256\""}},
         {u"\"tcpServer/maxConnections\""_s, u"inteiro de 32 bits"_s}},
        {"allowedHosts a string",
         nullptr,
         {{"tcpServer/allowedHosts", "\"10.0.0.1\""}},
         {u"\"tcpServer/allowedHosts\""_s, u"uma lista"_s}},
        {"allowedHosts entry a number",
         nullptr,
         {{"tcpServer/allowedHosts", "[\"10.0.0.1\", 3]"}},
         {u"\"tcpServer/allowedHosts[2]\""_s, u"um texto"_s}},
        {"allowedHosts IPv4 prefix 33",
         nullptr,
         {{"tcpServer/allowedHosts", "[\"10.1.2.0/24\", \"10.1.2.0/33\"]"}},
         {u"\"tcpServer/allowedHosts\" tem \"10.1.2.0/33\"; esperado: um endereço IPv4 ou IPv6"_s}},
        {"allowedHosts IPv6 prefix 129",
         nullptr,
         {{"tcpServer/allowedHosts", "[\"fd00::/129\"]"}},
         {u"\"tcpServer/allowedHosts\" tem \"fd00::/129\""_s}},
        {"allowedHosts a host name",
         nullptr,
         {{"tcpServer/allowedHosts", "[\"analisador.local\"]"}},
         {u"\"tcpServer/allowedHosts\" tem \"analisador.local\""_s}},
        {"allowedHosts empty entry",
         nullptr,
         {{"tcpServer/allowedHosts", "[\"\"]"}},
         {u"\"tcpServer/allowedHosts\" tem \"\""_s}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteBytes(Path(), row.rawText != nullptr ? QByteArray(row.rawText) : EditedFullFile(row.edits));
        const QByteArray before = ReadBytes(Path());
        try {
            const TConfigJson config(Path());
            ADD_FAILURE() << "loaded without error";
        } catch (const EConfigError& e) {
            EXPECT_TRUE(e.Message().contains(Path())) << e.what();
            EXPECT_EQ(e.Code(), 0);
            for (const QString& part : row.messageParts) {
                EXPECT_TRUE(e.Message().contains(part)) << e.what() << "\n  lacks: " << part.toStdString();
            }
        }
        // A file that cannot be loaded is never replaced.
        EXPECT_EQ(ReadBytes(Path()), before);
        // A temporary file here would mean that the failed load had begun a save.
        EXPECT_FALSE(QFileInfo::exists(Path() + u".tmp"_s));
    }
}

// A path setting holds no character below U+0020: the folder of the results
// and the database file are refused by name, anything from the blank on loads.
TEST_F(TConfigJsonTest, PathSettingsRefuseControlCharacters)
{
    // Positions in the messages count from 1: "/srv/res" has 8 characters, so the NUL after it is
    // character 9. The limit is tried from both sides, with U+001F refused and the blank, U+0020,
    // accepted; U+007F is accepted too, although it is a control character in Unicode.
    const struct
    {
        const char* name;
        TEdit edit;
        // The message without its opening, which names the file and is put in front below. The
        // whole text is compared, not a part of it.
        QString message;  // empty: loads
        QString directoryToResults;
        QString database;
    } rows[] = {
        {"results folder with NUL",
         {"analyzer/directoryToResults", "\"/srv/res\\u0000ultados\""},
         u"a chave \"analyzer/directoryToResults\" tem o caractere de controle U+0000 (no caractere 9); esperado: "
         "um caminho sem caracteres de controle."_s,
         {},
         {}},
        {"results folder with U+0001",
         {"analyzer/directoryToResults", "\"\\u0001\""},
         u"a chave \"analyzer/directoryToResults\" tem o caractere de controle U+0001 (no caractere 1); esperado: "
         "um caminho sem caracteres de controle."_s,
         {},
         {}},
        {"results folder with a line end",
         {"analyzer/directoryToResults", "\"/srv/resultados\\n\""},
         u"a chave \"analyzer/directoryToResults\" tem o caractere de controle U+000a (no caractere 16); esperado: "
         "um caminho sem caracteres de controle."_s,
         {},
         {}},
        {"results folder with U+001F",
         {"analyzer/directoryToResults", "\"/srv/\\u001f\""},
         u"a chave \"analyzer/directoryToResults\" tem o caractere de controle U+001f (no caractere 6); esperado: "
         "um caminho sem caracteres de controle."_s,
         {},
         {}},
        {"results folder with a blank",
         {"analyzer/directoryToResults", "\"/srv/resultados do dia\""},
         QString(),
         u"/srv/resultados do dia"_s,
         u"/var/lib/quillon/LAB.FDB"_s},
        {"results folder with U+007F",
         {"analyzer/directoryToResults", "\"/srv/\\u007f\""},
         QString(),
         u"/srv/\u007f"_s,
         u"/var/lib/quillon/LAB.FDB"_s},
        {"database with NUL",
         {"database/database", "\"/var/lib/LAB.FDB\\u0000.bak\""},
         u"a chave \"database/database\" tem o caractere de controle U+0000 (no caractere 17); esperado: "
         "um caminho sem caracteres de controle."_s,
         {},
         {}},
        {"database with a tab",
         {"database/database", "\"\\t/var/lib/LAB.FDB\""},
         u"a chave \"database/database\" tem o caractere de controle U+0009 (no caractere 1); esperado: "
         "um caminho sem caracteres de controle."_s,
         {},
         {}},
        {"database with a blank",
         {"database/database", "\"/var/lib/Lab 2/LAB.FDB\""},
         QString(),
         u"C:\\Resultados\\Laboratório"_s,
         u"/var/lib/Lab 2/LAB.FDB"_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The database edit comes first so that a row which edits the same key replaces it; in the
        // rows about the results folder it gives the path they expect.
        const std::vector<TEdit> edits = {{"database/database", "\"/var/lib/quillon/LAB.FDB\""}, row.edit};
        WriteBytes(Path(), EditedFullFile(edits));
        try {
            const TConfigJson config(Path());
            // Reached when the file loaded, so a row that expects a message fails here. In the
            // other direction, a row with an empty message fails in the handler, as the error text
            // is then longer than the expected opening.
            EXPECT_EQ(row.message, QString()) << "loaded without error";
            EXPECT_EQ(config.Snapshot()->analyzer.directoryToResults, row.directoryToResults);
            EXPECT_EQ(config.Snapshot()->myDBInfo.database, row.database);
        } catch (const EConfigError& e) {
            EXPECT_EQ(e.Message(), u"Arquivo de configuração \"%1\": "_s.arg(Path()) + row.message);
        }
    }
}

// The metrics file is a path like the others: missing or null is none, any
// text from the blank on loads, a control character or another type is refused
// by name; what loads is saved back as it came.
TEST_F(TConfigJsonTest, MetricsFileSetting)
{
    const struct
    {
        const char* name;
        // Passed to SetAt as it is, which removes the key when it is nullptr.
        const char* value;  // JSON text; nullptr: the key is missing
        QString message;    // empty: loads
        QString metricsFile;
    } rows[] = {
        {"missing", nullptr, {}, {}},
        {"null", "null", {}, {}},
        {"empty", "\"\"", {}, {}},
        {"relative", "\"metricas/quillon.prom\"", {}, u"metricas/quillon.prom"_s},
        {"absolute with a blank and accents",
         "\"/var/lib/node exporter/Laboratório.prom\"",
         {},
         u"/var/lib/node exporter/Laboratório.prom"_s},
        {"U+0020 first", "\" a.prom\"", {}, u" a.prom"_s},
        {"U+007F", "\"a\\u007f.prom\"", {}, u"a\u007f.prom"_s},
        {"U+001F",
         "\"a\\u001f.prom\"",
         u"a chave \"metricsFile\" tem o caractere de controle U+001f (no caractere 2); esperado: "
         "um caminho sem caracteres de controle."_s,
         {}},
        {"NUL",
         "\"quillon.prom\\u0000.tmp\"",
         u"a chave \"metricsFile\" tem o caractere de controle U+0000 (no caractere 13); esperado: "
         "um caminho sem caracteres de controle."_s,
         {}},
        {"line end",
         "\"quillon.prom\\n\"",
         u"a chave \"metricsFile\" tem o caractere de controle U+000a (no caractere 13); esperado: "
         "um caminho sem caracteres de controle."_s,
         {}},
        {"a number", "15", u"a chave \"metricsFile\" tem um número; esperado: um texto."_s, {}},
        {"an object", "{}", u"a chave \"metricsFile\" tem um objeto; esperado: um texto."_s, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteBytes(Path(), EditedFullFile({{"metricsFile", row.value}}));
        try {
            TConfigJson config(Path());
            EXPECT_EQ(row.message, QString()) << "loaded without error";
            // The comparison covers the whole configuration, so it also shows that the metrics
            // file changes no other setting.
            TConfigValues expected = FullValues();
            expected.metricsFile = row.metricsFile;
            EXPECT_EQ(*config.Snapshot(), expected);
            config.Save();
            // A new object reads the file again, so the value has to come from the disk and not
            // from the memory of the object that saved it.
            EXPECT_EQ(TConfigJson(Path()).Snapshot()->metricsFile, row.metricsFile);
        } catch (const EConfigError& e) {
            EXPECT_EQ(e.Message(), u"Arquivo de configuração \"%1\": "_s.arg(Path()) + row.message);
        }
    }
}

// The index counts from 0 and is -1 when there is none, unlike the position in the messages, which
// counts from 1. "ab" followed by U+001F gives 2. Just the range below U+0020 counts: the line
// separator U+2028 passes.
TEST(TConfigJsonPathTest, ControlCharacterAt)
{
    const struct
    {
        const char* name;
        QString text;
        qsizetype expected;
    } rows[] = {
        {"empty", QString(), -1},
        {"plain", u"/srv/resultados"_s, -1},
        {"blank, the first allowed", u"a b"_s, -1},
        {"U+001F, the last refused", u"ab\u001f"_s, 2},
        {"NUL first", QString(QChar(u'\0')) + u"abc"_s, 0},
        {"the first of two", u"a\tb\nc"_s, 1},
        {"beyond Latin-1", u"Laboratório\u2028"_s, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TConfigJson::ControlCharacterAt(row.text), row.expected);
    }
}

TEST_F(TConfigJsonTest, UnreadableFileFails)
{
    // A folder at the file's name exists, so it is no case for creating a new file, yet it cannot
    // be read as one. This holds for root as well, whom missing read permission would not stop.
    ASSERT_TRUE(QDir(dir.path()).mkdir(u"quillon.json"_s));
    try {
        const TConfigJson config(Path());
        ADD_FAILURE() << "loaded a folder";
    } catch (const EConfigError& e) {
        EXPECT_TRUE(e.Message().contains(Path())) << e.what();
        EXPECT_TRUE(e.Message().contains(u"lido"_s)) << e.what();
    }
    // The loader must not have put a new file with defaults in the folder's place.
    EXPECT_TRUE(QFileInfo(Path()).isDir());
}

TEST_F(TConfigJsonTest, NewFileGetsTheDefaultsAndOwnerOnlyAccess)
{
    // Even with an empty umask the file holding the database password is not readable by others.
    const mode_t oldMask = ::umask(0);
    // The object is held in an optional so that it can be built inside the try block and used
    // after it. The umask belongs to the whole process and has to be put back on both ways out,
    // before the ASSERT below can leave the test.
    std::optional<TConfigJson> config;
    try {
        config.emplace(Path());
    } catch (const EConfigError& e) {
        ADD_FAILURE() << e.what();
    }
    ::umask(oldMask);
    ASSERT_TRUE(config);
    // The new file's contents also stand in memory at once; no second load is needed to see the
    // defaults.
    EXPECT_EQ(*config->Snapshot(), TConfigValues());
    EXPECT_TRUE(config->Snapshot()->adminPassword.isEmpty());
    EXPECT_EQ(ReadBytes(Path()), ReadBytes(DataFile(u"default.json"_s)));
    // With the umask at 0 nothing takes permissions away, so 0600 must have been asked for by the
    // code that creates the file; the usual 0666 would show here unchanged.
    EXPECT_EQ(ModeOf(Path()), 0600);
    EXPECT_FALSE(QFileInfo::exists(Path() + u".tmp"_s));

    // The file loads back to the same values.
    EXPECT_EQ(*TConfigJson(Path()).Snapshot(), TConfigValues());
}

TEST_F(TConfigJsonTest, InitialPasswordIsStoredAsItsHashOnlyInANewFile)
{
    // The second argument is a plain password for a file that does not exist yet; what is kept in
    // memory and on disk is its hash.
    const TConfigJson created(Path(), u"Senha inicial ç"_s);
    const QString hash = created.Snapshot()->adminPassword;
    EXPECT_TRUE(hash.startsWith(u"$2a$10$"_s)) << hash.toStdString();
    // The length of a bcrypt hash: 7 characters of prefix, 22 of salt and 31 of digest make 60.
    EXPECT_EQ(hash.size(), 60);
    bool rehash = false;
    // The hash has a random salt and so cannot be compared with a fixed text; checking the
    // password against it is the way to test it. The non-ASCII letter makes the check depend on
    // both sides encoding the text alike.
    EXPECT_TRUE(TBCrypt::CheckPassword(u"Senha inicial ç"_s, hash, rehash));
    EXPECT_FALSE(ReadBytes(Path()).contains("Senha"));

    // An existing file keeps its password: the argument only seeds a new file.
    const TConfigJson loaded(Path(), u"outra"_s);
    // Hashing the argument again would give another text even for the same password, so equality
    // shows that the stored hash was taken over as it stood.
    EXPECT_EQ(loaded.Snapshot()->adminPassword, hash);
}

TEST_F(TConfigJsonTest, SaveWritesTheExactLayout)
{
    TConfigJson config(Path());
    // Publish changes the values in memory; the file follows with Save. The file first holds the
    // defaults written by the constructor, so the bytes compared next can only come from the save.
    config.Publish(FullValues());
    config.Save();
    EXPECT_EQ(ReadBytes(Path()), ReadBytes(DataFile(u"full.json"_s)));

    // Saving again without changes gives the same bytes.
    config.Save();
    EXPECT_EQ(ReadBytes(Path()), ReadBytes(DataFile(u"full.json"_s)));
    EXPECT_EQ(ModeOf(Path()), 0600);
}

TEST_F(TConfigJsonTest, FileWithoutConnectionKeysGetsTheirDefaults)
{
    WriteBytes(Path(), ReadBytes(DataFile(u"full-without-connection-keys.json"_s)));
    const TConfigJson config(Path());
    // The two keys that are not in the file load as 256 connections and an empty host list, which
    // lets everyone in.
    TConfigValues expected = FullValues();
    expected.tcpServer.maxConnections = 256;
    expected.tcpServer.allowedHosts = TAllowedHosts();
    EXPECT_EQ(*config.Snapshot(), expected);
    config.Save();
    // Every other byte as it was: the two keys close the "tcpServer" object.
    EXPECT_EQ(ReadBytes(Path()), ReadBytes(DataFile(u"full-without-connection-keys-saved.json"_s)));
}

// Loading turns the old "examsIds" text into the exam list, and saving writes that list in the
// present form. No call to Publish is needed: the loaded values are what Save writes.
TEST_F(TConfigJsonTest, LegacyExamsAreConvertedByTheNextSave)
{
    WriteBytes(Path(), ReadBytes(DataFile(u"legacy.json"_s)));
    const TConfigJson config(Path());
    config.Save();
    EXPECT_EQ(ReadBytes(Path()), ReadBytes(DataFile(u"legacy-saved.json"_s)));
    EXPECT_FALSE(ReadBytes(Path()).contains("examsIds"));
}

TEST_F(TConfigJsonTest, TextSurvivesSaveAndReload)
{
    // The texts are hard on both the writer and the reader: accents, characters JSON escapes,
    // control characters without a short escape, and a character outside the basic plane, which
    // takes two UTF-16 units.
    const struct
    {
        const char* name;
        QString text;
    } rows[] = {
        {"accented folder", u"C:\\Laboratório\\Resultados de Hematologia/Ação – ñ"_s},
        {"all escaped characters", u"\" \\ / \b \t \n \f \r"_s},
        {"other control characters", u"a"_s + QChar(1) + u"b"_s + QChar(0x1F) + QChar(0x7F)},
        {"non-BMP character", u"tubo 🧪"_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TConfigValues values = FullValues();
        // Texts, not paths: a path setting refuses control characters.
        values.analyzer.name = row.text;
        values.myDBInfo.password = row.text;
        values.analyzer.AddExam(1, row.text, row.text);
        {
            // The object is gone before the file is read again, so nothing but the file links the
            // saved values to the reloaded ones. From the second row on the constructor loads the
            // previous row's file, and Publish replaces its values.
            TConfigJson config(Path());
            config.Publish(values);
            config.Save();
        }
        const QByteArray bytes = ReadBytes(Path());
        EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
        // The prefix would begin the escape of letters such as ã (U+00E3) and ç (U+00E7), which
        // the first row's text contains.
        EXPECT_FALSE(bytes.contains("\\u00e")) << "accented letters are written as they are";
        EXPECT_EQ(*TConfigJson(Path()).Snapshot(), values);
    }
    // The file of the last row is still there. Its character must stand in it as UTF-8 bytes, not
    // as a pair of escapes.
    EXPECT_TRUE(ReadBytes(Path()).contains(u"tubo 🧪"_s.toUtf8()));
}

TEST_F(TConfigJsonTest, LeftoverTemporaryFileIsReplaced)
{
    TConfigJson config(Path());
    // Stands for what an interrupted save leaves behind, with wide permissions. Neither its
    // contents nor its mode may reach the final file: leftover bytes would show in the comparison
    // with full.json, and 0644 in the check of the mode.
    WriteBytes(Path() + u".tmp"_s, QByteArray(5000, 'x'));
    ::chmod(QFile::encodeName(Path() + u".tmp"_s).constData(), 0644);
    config.Publish(FullValues());
    config.Save();
    EXPECT_EQ(ReadBytes(Path()), ReadBytes(DataFile(u"full.json"_s)));
    EXPECT_EQ(ModeOf(Path()), 0600);
    EXPECT_FALSE(QFileInfo::exists(Path() + u".tmp"_s));
}

TEST_F(TConfigJsonTest, ReplacingAnOlderFileGivesOwnerOnlyAccess)
{
    WriteBytes(Path(), ReadBytes(DataFile(u"full.json"_s)));
    ::chmod(QFile::encodeName(Path()).constData(), 0644);
    // The mode is set to 0644 beforehand because the one WriteBytes gives depends on the umask.
    // Saving must not carry the old file's mode over to the file that takes its place.
    const TConfigJson config(Path());
    config.Save();
    EXPECT_EQ(ModeOf(Path()), 0600);
}

TEST_F(TConfigJsonTest, FailedSaveKeepsTheOldFileAndTheValues)
{
    const struct
    {
        const char* name;
        const char* blocker;  // a non-empty folder created at this name
        // Both the code of the error and, as a number and as the system's text, part of its
        // message.
        int expectedErrno;
        // Tells the step at which the save fails. With a folder at the target the temporary file
        // is complete and only the replacement fails, so it stays behind with the new values. With
        // a folder at the temporary name nothing can be written, and the target keeps its old
        // bytes.
        bool temporaryFileLeft;
    } rows[] = {
        {"target path is a folder", "quillon.json", EISDIR, true},
        {"temporary name is a folder", "quillon.json.tmp", EISDIR, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has a folder of its own, as the folders it leaves at these names would hinder
        // the next row.
        QTemporaryDir local;
        ASSERT_TRUE(local.isValid());
        const QString path = local.filePath(u"quillon.json"_s);
        // Must come before the blocker: the constructor creates the file with the defaults, which
        // it could not do with a folder at either name.
        TConfigJson config(path);
        const QByteArray oldBytes = ReadBytes(path);

        const QString blocker = local.filePath(QString::fromUtf8(row.blocker));
        // In the first row this removes the file just created, since mkpath cannot make a folder
        // where a file stands. In the second row there is nothing to remove, so the result is not
        // checked.
        QFile::remove(blocker);
        ASSERT_TRUE(QDir().mkpath(blocker + u"/inside"_s));

        config.Publish(FullValues());
        try {
            config.Save();
            ADD_FAILURE() << "saved without error";
        } catch (const EConfigError& e) {
            EXPECT_EQ(e.Code(), row.expectedErrno) << e.what();
            EXPECT_TRUE(e.Message().contains(path)) << e.what();
            EXPECT_TRUE(e.Message().contains(QString::number(row.expectedErrno))) << e.what();
            // strerror gives bytes in the encoding of the locale, hence the conversion. The test
            // compares with the text of this same process, so it does not spell out the wording.
            EXPECT_TRUE(e.Message().contains(QString::fromLocal8Bit(std::strerror(row.expectedErrno)))) << e.what();
        }
        // The published values stay in effect; whatever stood at the names is untouched.
        EXPECT_EQ(*config.Snapshot(), FullValues());
        // The folder inside is the proof that the save did not clear the name to make room for its
        // own file.
        EXPECT_TRUE(QFileInfo(blocker + u"/inside"_s).isDir());
        if (row.temporaryFileLeft) {
            EXPECT_EQ(ReadBytes(path + u".tmp"_s), ReadBytes(DataFile(u"full.json"_s)));
        } else {
            EXPECT_EQ(ReadBytes(path), oldBytes);
        }
    }
}

TEST_F(TConfigJsonTest, MissingFolderFailsCreate)
{
    // The folders on the way are missing, and the constructor must not make them: it fails with
    // ENOENT, and the message gives the full path.
    const QString path = dir.filePath(u"no/such/folder/quillon.json"_s);
    try {
        const TConfigJson config(path);
        ADD_FAILURE() << "created without error";
    } catch (const EConfigError& e) {
        EXPECT_EQ(e.Code(), ENOENT) << e.what();
        EXPECT_TRUE(e.Message().contains(path)) << e.what();
    }
}

TEST(TConfigJsonMemoryTest, DefaultConstructorHoldsDefaultsAndHasNoFile)
{
    TConfigJson config;
    EXPECT_TRUE(config.fileName().isEmpty());
    EXPECT_EQ(*config.Snapshot(), TConfigValues());
    EXPECT_EQ(config.Snapshot()->myDBInfo.server, u"localhost/3050"_s);
    EXPECT_EQ(config.Snapshot()->analyzer.dialect, u"auto"_s);
    // Without a file name there is nowhere to write, and Save reports that as an error instead of
    // doing nothing.
    EXPECT_THROW(config.Save(), EConfigError);

    // A snapshot taken before a publication keeps the values it was taken with.
    const auto before = config.Snapshot();
    // Publish must put new values in place of the old ones rather than change them where they are,
    // since a reader may still hold the earlier snapshot.
    config.Publish(FullValues());
    EXPECT_EQ(*before, TConfigValues());
    EXPECT_EQ(*config.Snapshot(), FullValues());
}

}  // namespace
