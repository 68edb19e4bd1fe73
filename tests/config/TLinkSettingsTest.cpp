// The object "link" of the configuration file: the analyzer reached as a TCP
// server (the default, and every file without the object), as a TCP client
// or over a serial line.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ConfigPrinters.h"
#include "QtPrinters.h"
#include "config/TConfigJson.h"

using namespace Qt::StringLiterals;

namespace {

// The directory macro must expand to a string literal, because it is joined to "/config/" at
// compile time.
QString DataFile(const QString& pName)
{
    return QStringLiteral(QUILLON_TEST_DATA_DIR "/config/") + pName;
}

// An unreadable file is recorded as a non-fatal failure and gives an empty array, so the calling
// test runs on. The file is opened without text mode, so line endings come back untouched and the
// tests can compare files byte for byte.
QByteArray ReadBytes(const QString& pFileName)
{
    QFile file(pFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << pFileName.toStdString();
        return {};
    }
    return file.readAll();
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, so
// the calling test still continues. The QFile destructor closes the file, so the bytes are on disk
// before a TConfigJson is built on the same path.
void WriteBytes(const QString& pFileName, const QByteArray& pBytes)
{
    QFile file(pFileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << pFileName.toStdString();
    ASSERT_EQ(file.write(pBytes), pBytes.size());
}

// tests/data/config/full.json with "link" set to pLink (JSON text), or
// without it when pLink is nullptr.
QByteArray FullFileWithLink(const char* pLink)
{
    // QJsonObject keeps its keys sorted, so the text returned here need not follow the member
    // order of full.json. Use it for tests of loading, not for byte comparisons with the data
    // files.
    QJsonObject root = QJsonDocument::fromJson(ReadBytes(DataFile(u"full.json"_s))).object();
    if (pLink != nullptr) {
        // The brackets let a value that is neither object nor array be parsed as well: "serial" in
        // quotes becomes a one-element array, and at(0) takes the string out again. Text that does
        // not parse fails the check below, with pLink in the message.
        const QJsonDocument wrapped = QJsonDocument::fromJson(QByteArray("[") + pLink + "]");
        EXPECT_TRUE(wrapped.isArray()) << pLink;
        root.insert(u"link"_s, wrapped.array().at(0));
    }
    return QJsonDocument(root).toJson();
}

// The settings that full-with-link.json is expected to load to, so a change here needs the same
// change in that file. Host and port are filled in although the mode is serial, and the framing
// fields together read as 7E2.
TLinkSettings SerialLink()
{
    TLinkSettings link;
    link.inFile = true;
    link.mode = TLinkSettings::TMode::Serial;
    link.host = u"10.0.0.5"_s;
    link.port = 5100;
    link.device = u"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"_s;
    link.baudRate = 19200;
    link.dataBits = 7;
    link.parity = TLinkSettings::TParity::Even;
    link.stopBits = 2;
    link.flowControl = TLinkSettings::TFlowControl::RtsCts;
    link.reconnectSeconds = 3;
    return link;
}

// Each test gets its own temporary directory, removed with the fixture. If it cannot be created,
// the ASSERT in SetUp keeps the test body from running.
class TLinkSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString Path() const { return dir.filePath(u"quillon.json"_s); }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(TLinkSettingsTest, FileWithoutTheObjectIsTheTcpServerAndIsWrittenBackAsItWas)
{
    WriteBytes(Path(), ReadBytes(DataFile(u"full.json"_s)));
    const TConfigJson config(Path());
    EXPECT_EQ(config.Snapshot()->link, TLinkSettings());
    EXPECT_EQ(config.Snapshot()->link.mode, TLinkSettings::TMode::TcpServer);
    EXPECT_FALSE(config.Snapshot()->link.inFile);
    // Nothing was published, so saving must reproduce the loaded file exactly and must not add the
    // defaults as a new object.
    config.Save();
    EXPECT_EQ(ReadBytes(Path()), ReadBytes(DataFile(u"full.json"_s)));
    EXPECT_FALSE(ReadBytes(Path()).contains("\"link\""));
}

TEST_F(TLinkSettingsTest, TheObjectRoundTripsAtTheEndOfTheFile)
{
    WriteBytes(Path(), ReadBytes(DataFile(u"full-with-link.json"_s)));
    TConfigJson config(Path());
    EXPECT_EQ(config.Snapshot()->link, SerialLink());
    config.Save();
    EXPECT_EQ(ReadBytes(Path()), ReadBytes(DataFile(u"full-with-link.json"_s)));
    // Written from values: the same bytes.
    TConfigValues values = *config.Snapshot();
    // Publishing an unchanged copy makes the next Save start from values, and that must not alter
    // member order, spacing or line endings either.
    config.Publish(values);
    config.Save();
    EXPECT_EQ(ReadBytes(Path()), ReadBytes(DataFile(u"full-with-link.json"_s)));
    // Two closing braces in a row, the inner one for "link" and the outer one for the root, show
    // that the object is the last member. The file uses CRLF line endings.
    EXPECT_TRUE(ReadBytes(Path()).trimmed().endsWith("}\r\n}"));
}

TEST_F(TLinkSettingsTest, EditedValuesAddTheObjectAndAKeptObjectStaysWithDefaults)
{
    WriteBytes(Path(), ReadBytes(DataFile(u"full.json"_s)));
    TConfigJson config(Path());
    TConfigValues values = *config.Snapshot();
    values.link.mode = TLinkSettings::TMode::TcpClient;
    values.link.host = u"10.0.0.5"_s;
    values.link.port = 5100;
    config.Publish(values);
    config.Save();
    {
        const TConfigJson reread(Path());
        EXPECT_EQ(reread.Snapshot()->link.mode, TLinkSettings::TMode::TcpClient);
        EXPECT_EQ(reread.Snapshot()->link.host, u"10.0.0.5"_s);
        EXPECT_EQ(reread.Snapshot()->link.port, 5100);
        EXPECT_TRUE(reread.Snapshot()->link.inFile);
    }
    // Back to the server: the object stays, with the default values.
    values.link = TLinkSettings();
    // A default link is written only when inFile is set; without this line ShouldSave() would be
    // false and the object would not be kept.
    values.link.inFile = true;
    config.Publish(values);
    config.Save();
    const TConfigJson reread(Path());
    EXPECT_EQ(reread.Snapshot()->link, values.link);
    EXPECT_TRUE(ReadBytes(Path()).contains("\"mode\": \"tcpServer\""));
}

TEST_F(TLinkSettingsTest, MissingMembersGetTheirDefaults)
{
    WriteBytes(Path(), FullFileWithLink("{\"mode\": \"serial\", \"device\": \"/dev/ttyS0\"}"));
    const TConfigJson config(Path());
    TLinkSettings expected;
    expected.inFile = true;
    expected.mode = TLinkSettings::TMode::Serial;
    expected.device = u"/dev/ttyS0"_s;
    EXPECT_EQ(config.Snapshot()->link, expected);
    EXPECT_EQ(expected.baudRate, 9600);
    EXPECT_EQ(expected.FramingText(), u"8N1"_s);
    EXPECT_EQ(expected.reconnectSeconds, 5);

    // An empty object differs from an absent one only in inFile; all the other settings are the
    // defaults in both cases.
    WriteBytes(Path(), FullFileWithLink("{}"));
    const TConfigJson empty(Path());
    TLinkSettings emptyExpected;
    emptyExpected.inFile = true;
    EXPECT_EQ(empty.Snapshot()->link, emptyExpected);
}

TEST_F(TLinkSettingsTest, EveryStandardRateAndFramingLoads)
{
    // Each rate is loaded with two framings, 7 data bits with odd parity and 8 with none. A
    // refused value would throw EConfigError and fail the test; of the loaded values only the rate
    // is compared.
    for (const int rate : TLinkSettings::kBaudRates) {
        for (const char* framing :
             {"\"dataBits\": 7, \"parity\": \"odd\", \"stopBits\": 1, \"flowControl\": \"xonxoff\"",
              "\"dataBits\": 8, \"parity\": \"none\", \"stopBits\": 2, \"flowControl\": \"none\""}) {
            const QByteArray link =
                "{\"mode\": \"serial\", \"baudRate\": " + QByteArray::number(rate) + ", " + framing + "}";
            WriteBytes(Path(), FullFileWithLink(link.constData()));
            const TConfigJson config(Path());
            EXPECT_EQ(config.Snapshot()->link.baudRate, rate);
        }
    }
}

TEST_F(TLinkSettingsTest, BadValuesAreRefusedNamingTheKey)
{
    // In each row, link is the JSON text put in the file, key is the quoted path the message must
    // name, and expected is a fragment of its Portuguese wording. For example, port 70000 must
    // give a message with "link/port" and the range "1 a 65535".
    const struct
    {
        const char* link;
        const char* key;
        const char* expected;
    } rows[] = {
        {"[]", "\"link\"", "um objeto"},
        {"\"serial\"", "\"link\"", "um objeto"},
        {"{\"mode\": \"server\"}", "\"link/mode\"", "\"tcpClient\""},
        {"{\"mode\": 1}", "\"link/mode\"", "um texto"},
        {"{\"host\": 10}", "\"link/host\"", "um texto"},
        {"{\"port\": 70000}", "\"link/port\"", "1 a 65535"},
        {"{\"port\": -1}", "\"link/port\"", "1 a 65535"},
        {"{\"port\": \"5100\"}", "\"link/port\"", "inteiro"},
        {"{\"device\": \"/dev/tty\\nS0\"}", "\"link/device\"", "controle"},
        {"{\"baudRate\": 9601}", "\"link/baudRate\"", "115200"},
        {"{\"baudRate\": 230400}", "\"link/baudRate\"", "115200"},
        {"{\"baudRate\": 600}", "\"link/baudRate\"", "115200"},
        {"{\"dataBits\": 6}", "\"link/dataBits\"", "7 ou 8"},
        {"{\"dataBits\": 9}", "\"link/dataBits\"", "7 ou 8"},
        {"{\"parity\": \"mark\"}", "\"link/parity\"", "\"even\""},
        {"{\"parity\": \"EVEN\"}", "\"link/parity\"", "\"even\""},
        {"{\"stopBits\": 3}", "\"link/stopBits\"", "1 ou 2"},
        {"{\"stopBits\": 1.5}", "\"link/stopBits\"", "inteiro"},
        {"{\"flowControl\": \"dtrdsr\"}", "\"link/flowControl\"", "\"rtscts\""},
        {"{\"reconnectSeconds\": 0}", "\"link/reconnectSeconds\"", "1 a 60"},
        {"{\"reconnectSeconds\": 61}", "\"link/reconnectSeconds\"", "1 a 60"},
    };
    for (const auto& row : rows) {
        // Adds the row's JSON to any failure below, since all rows share the same checks.
        SCOPED_TRACE(row.link);
        WriteBytes(Path(), FullFileWithLink(row.link));
        try {
            const TConfigJson config(Path());
            // Reached only when the constructor accepted the bad value instead of throwing.
            ADD_FAILURE() << "loaded";
        } catch (const EConfigError& e) {
            const QString message = QString::fromUtf8(e.what());
            EXPECT_TRUE(message.contains(Path())) << message.toStdString();
            EXPECT_TRUE(message.contains(QString::fromUtf8(row.key))) << message.toStdString();
            EXPECT_TRUE(message.contains(QString::fromUtf8(row.expected))) << message.toStdString();
        }
    }
}

TEST(TLinkSettingsValuesTest, KeysFramingAndDefaults)
{
    TLinkSettings link;
    EXPECT_TRUE(link.IsDefault());
    EXPECT_FALSE(link.ShouldSave());
    link.inFile = true;
    // inFile does not count as a setting: the link is still default, yet it should now be saved
    // because the file already had the object.
    EXPECT_TRUE(link.IsDefault());
    EXPECT_TRUE(link.ShouldSave());
    link.inFile = false;
    // The default is 5, so 6 alone makes the link worth saving even with inFile false.
    link.reconnectSeconds = 6;
    EXPECT_TRUE(link.ShouldSave());
    EXPECT_EQ(SerialLink().FramingText(), u"7E2"_s);
    // Each mode must survive the trip to its key and back, so that a saved file loads with the
    // same mode.
    for (const auto mode :
         {TLinkSettings::TMode::TcpServer, TLinkSettings::TMode::TcpClient, TLinkSettings::TMode::Serial}) {
        TLinkSettings::TMode parsed{};
        EXPECT_TRUE(TLinkSettings::ParseMode(TLinkSettings::ModeKey(mode), parsed));
        EXPECT_EQ(parsed, mode);
    }
    EXPECT_EQ(TLinkSettings::ModeKey(TLinkSettings::TMode::TcpClient), u"tcpClient"_s);
    EXPECT_EQ(TLinkSettings::FlowControlKey(TLinkSettings::TFlowControl::XonXoff), u"xonxoff"_s);
    EXPECT_EQ(TLinkSettings::ParityKey(TLinkSettings::TParity::Odd), u"odd"_s);
    EXPECT_FALSE(TLinkSettings::IsStandardBaudRate(0));
    EXPECT_TRUE(TLinkSettings::IsStandardBaudRate(115200));
}
