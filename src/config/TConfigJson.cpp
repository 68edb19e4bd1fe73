/*
 * Reads the JSON configuration into a TConfigValues, hands it out as shared immutable snapshots
 * and writes it back. Load() takes the root object from ReadRoot() and lets one loader per section
 * fetch its values through TConfigReader, which raises EConfigError at the first bad value. Save()
 * goes the other way: ToJson() builds an ordered tree, FormatJSON() turns it into text and
 * ReplaceFile() swaps the file on disk. Publish() replaces the values in memory without touching
 * the file, so a lasting change needs Publish() and then Save().
 */
#include "config/TConfigJson.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <optional>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringDecoder>

#include <sys/stat.h>
#include <unistd.h>

#include "astm/TAstmDialectInfo.h"
#include "auth/TBCrypt.h"
#include "util/TPosixFile.h"
#include "util/TString.h"

namespace {

// The bcrypt cost is a power of two: 10 means 1024 rounds of the key schedule. It must stay within
// the 4 to 31 that TBCrypt accepts.
constexpr int kPasswordCost = 10;

// ---------------------------------------------------------------- reading

QString Describe(const QJsonValue& pValue)
{
    // Words the type that was found, for the "tem ..." half of an error text. Undefined leaves the
    // switch and takes the fallback below.
    switch (pValue.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("true/false");
    case QJsonValue::Double:
        return QStringLiteral("um número");
    case QJsonValue::String:
        return QStringLiteral("um texto");
    case QJsonValue::Array:
        return QStringLiteral("uma lista");
    case QJsonValue::Object:
        return QStringLiteral("um objeto");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("um valor indefinido");
}

// The position of the first surrogate without its partner, or -1. A JSON
// escape such as "\ud800" alone is no character: written back it would turn
// into "?" and silently change the value.
qsizetype LoneSurrogateAt(const QString& pText)
{
    // A complete pair is stepped over as a whole, otherwise its low half would be reported on the
    // next turn. A letter followed by a pair gives -1; a letter followed by a high half alone
    // gives 1. A high half at the very end fails the length test and is reported too.
    for (qsizetype i = 0; i < pText.size(); ++i) {
        if (pText.at(i).isHighSurrogate() && i + 1 < pText.size() && pText.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (pText.at(i).isSurrogate()) {
            return i;
        }
    }
    return -1;
}

// These phrases complete the "esperado: ..." part of the messages; kExpectArray also names what
// was found when the top level is a list. They are initialised at program start, so code run by a
// static initialiser in another source file cannot count on them.
const QString kExpectString = QStringLiteral("um texto");
const QString kExpectInt32 = QStringLiteral("um número inteiro de 32 bits");
const QString kExpectBool = QStringLiteral("true ou false");
const QString kExpectObject = QStringLiteral("um objeto");
const QString kExpectArray = QStringLiteral("uma lista");
const QString kExpectPath = QStringLiteral("um caminho sem caracteres de controle");

// Reads values out of the parsed file; every failure names the file, the key
// path and the expected type.
class TConfigReader
{
public:
    explicit TConfigReader(const QString& pFileName)
        : fileName(pFileName)
    {}

    // Being [[noreturn]], it lets the checks below go on without an else branch. The two-argument
    // arg() fills both places in one pass, so a "%1" or "%2" inside the file name or the text is
    // left alone.
    [[noreturn]] void Fail(const QString& pText) const
    {
        throw EConfigError(QStringLiteral("Arquivo de configuração \"%1\": %2").arg(fileName, pText));
    }

    // The member pKey of pObject; std::nullopt when it is absent, or when it is
    // null and the key has a value for "missing". A required key must exist.
    std::optional<QJsonValue> Member(const QJsonObject& pObject,
                                     const QString& pPath,
                                     const QString& pKey,
                                     bool pRequired,
                                     const QString& pExpected) const
    {
        const auto it = pObject.constFind(pKey);
        if (it == pObject.constEnd()) {
            if (pRequired) {
                Fail(QStringLiteral("a chave obrigatória \"%1\" não existe; esperado: %2.")
                         .arg(Join(pPath, pKey), pExpected));
            }
            return std::nullopt;
        }
        // Null counts as missing for optional keys only. A required key that is null is returned
        // as a value, so the typed reader then refuses it with "tem null", which says more than
        // "não existe".
        if (!pRequired && it->isNull()) {
            return std::nullopt;
        }
        return *it;
    }

    QString String(const QJsonValue& pValue, const QString& pPath) const
    {
        // The type is checked first because toString() turns any other type into an empty text
        // without an error.
        if (!pValue.isString()) {
            WrongType(pValue, pPath, kExpectString);
        }
        const QString text = pValue.toString();
        const qsizetype lone = LoneSurrogateAt(text);
        if (lone >= 0) {
            // Positions in messages count UTF-16 units from 1, hence lone + 1.
            Fail(QStringLiteral("a chave \"%1\" tem a metade isolada de um par UTF-16 (\\u%2, no caractere %3); "
                                "esperado: %4.")
                     .arg(pPath, QString::number(text.at(lone).unicode(), 16))
                     .arg(lone + 1)
                     .arg(kExpectString));
        }
        return text;
    }

    // toInt() would give 0 for 1.5 or 2^31 without a word: check exactly.
    int Int32(const QJsonValue& pValue, const QString& pPath) const
    {
        if (!pValue.isDouble()) {
            WrongType(pValue, pPath, kExpectInt32);
        }
        const double number = pValue.toDouble();
        // A double holds every 32-bit integer exactly, so these tests lose nothing: 1e3 is
        // accepted as 1000, while 1.5 and 2147483648 are refused. They must come before the cast,
        // since casting a double outside the range of int is undefined behaviour.
        if (!std::isfinite(number) || number != std::trunc(number) || number < double(INT_MIN)
            || number > double(INT_MAX)) {
            // With 17 digits the message shows 2147483648 in full; the default precision would
            // show 2.14748e+09.
            Fail(QStringLiteral("a chave \"%1\" vale %2; esperado: %3.")
                     .arg(pPath, QString::number(number, 'g', 17), kExpectInt32));
        }
        return static_cast<int>(number);
    }

    bool Bool(const QJsonValue& pValue, const QString& pPath) const
    {
        // No conversion from other types: 1 and "true" are both refused.
        if (!pValue.isBool()) {
            WrongType(pValue, pPath, kExpectBool);
        }
        return pValue.toBool();
    }

    QJsonObject Object(const QJsonValue& pValue, const QString& pPath) const
    {
        // Without this check toObject() would return an empty object for a wrong type, and the
        // error would surface later as a missing key.
        if (!pValue.isObject()) {
            WrongType(pValue, pPath, kExpectObject);
        }
        return pValue.toObject();
    }

    QJsonArray Array(const QJsonValue& pValue, const QString& pPath) const
    {
        // The same reason as in Object(): toArray() would make an empty list of any other type,
        // and an empty list has a meaning of its own for exams and allowed hosts.
        if (!pValue.isArray()) {
            WrongType(pValue, pPath, kExpectArray);
        }
        return pValue.toArray();
    }

    QString RequiredString(const QJsonObject& pObject, const QString& pPath, const QString& pKey) const
    {
        // Member() raises when a required key is absent, so the optional holds a value here and
        // may be dereferenced. An empty text passes; the key only has to exist.
        return String(*Member(pObject, pPath, pKey, true, kExpectString), Join(pPath, pKey));
    }

    QString OptionalString(const QJsonObject& pObject, const QString& pPath, const QString& pKey) const
    {
        // Absent and null both give a null QString, which compares equal to "". Callers that treat
        // "missing" differently from "empty" have to ask Member() themselves, as the link loader
        // does.
        const auto value = Member(pObject, pPath, pKey, false, kExpectString);
        return value ? String(*value, Join(pPath, pKey)) : QString();
    }

    int OptionalInt32(const QJsonObject& pObject, const QString& pPath, const QString& pKey, int pMissing) const
    {
        // pMissing is returned as it is. Ranges are not checked here; that is up to the caller.
        const auto value = Member(pObject, pPath, pKey, false, kExpectInt32);
        return value ? Int32(*value, Join(pPath, pKey)) : pMissing;
    }

    // A path setting: a text without control characters.
    QString OptionalPath(const QJsonObject& pObject, const QString& pPath, const QString& pKey) const
    {
        // The type and surrogate checks of OptionalString() run first, so the text searched here
        // is well formed. A tab as the third character is reported as U+0009 at character 3.
        const QString text = OptionalString(pObject, pPath, pKey);
        const qsizetype control = TConfigJson::ControlCharacterAt(text);
        if (control >= 0) {
            Fail(QStringLiteral("a chave \"%1\" tem o caractere de controle U+%2 (no caractere %3); esperado: %4.")
                     .arg(Join(pPath, pKey), QStringLiteral("%1").arg(text.at(control).unicode(), 4, 16, QChar(u'0')))
                     .arg(control + 1)
                     .arg(kExpectPath));
        }
        return text;
    }

    bool OptionalBool(const QJsonObject& pObject, const QString& pPath, const QString& pKey) const
    {
        // The value for "missing" is fixed at false, so a setting that should be on by default
        // cannot be read with this method.
        const auto value = Member(pObject, pPath, pKey, false, kExpectBool);
        return value ? Bool(*value, Join(pPath, pKey)) : false;
    }

    QJsonObject RequiredObject(const QJsonObject& pObject, const QString& pPath, const QString& pKey) const
    {
        return Object(*Member(pObject, pPath, pKey, true, kExpectObject), Join(pPath, pKey));
    }

    static QString Join(const QString& pPath, const QString& pKey)
    {
        // Top-level keys are read with an empty path and appear bare, as "adminPassword"; nested
        // ones become "analyzer/name". List items are written by the loaders as
        // "analyzer/exams[1]", counted from 1.
        return pPath.isEmpty() ? pKey : pPath + u'/' + pKey;
    }

private:
    [[noreturn]] void WrongType(const QJsonValue& pValue, const QString& pPath, const QString& pExpected) const
    {
        Fail(QStringLiteral("a chave \"%1\" tem %2; esperado: %3.").arg(pPath, Describe(pValue), pExpected));
    }

    // Used for messages only; ReadRoot() gets the name of the file to open as its own argument.
    QString fileName;
};

// A file with a UTF-16 byte-order mark (what some editors save as "Unicode")
// as UTF-8; any other file unchanged.
QByteArray FromUtf16(const QByteArray& pBytes, const TConfigReader& pReader)
{
    // Neither 0xFF nor 0xFE can occur in UTF-8, so these two marks cannot be mistaken for the
    // start of a UTF-8 file.
    const bool littleEndian = pBytes.startsWith("\xFF\xFE");
    if (!littleEndian && !pBytes.startsWith("\xFE\xFF")) {
        return pBytes;
    }
    // Half a code unit at the end usually means a file cut short, so it gets a message of its own
    // before decoding.
    if (pBytes.size() % 2 != 0) {
        pReader.Fail(QStringLiteral("não é um texto UTF-16 válido (número ímpar de bytes)."));
    }
    QStringDecoder decoder(littleEndian ? QStringConverter::Utf16LE : QStringConverter::Utf16BE,
                           QStringConverter::Flag::Stateless);
    // The two bytes of the mark are cut off because the byte order was already chosen from them.
    const QString text = decoder(QByteArrayView(pBytes).sliced(2));
    if (decoder.hasError()) {
        pReader.Fail(QStringLiteral("não é um texto UTF-16 válido."));
    }
    // This has to happen before toUtf8(), which would put "?" in place of the lone half. The check
    // in String() would then see a harmless character and let the changed value through.
    const qsizetype lone = LoneSurrogateAt(text);
    if (lone >= 0) {
        pReader.Fail(
            QStringLiteral("não é um texto UTF-16 válido (metade isolada de um par no caractere %1).").arg(lone + 1));
    }
    return text.toUtf8();
}

void LoadExams(const TConfigReader& pReader, const QJsonObject& pAnalyzerJson, TAnalyzer& pAnalyzer)
{
    const QString path = QStringLiteral("analyzer");
    pAnalyzer.ClearExams();
    // "exams" wins over the older "examsIds" as soon as it is there, even as an empty list.
    // ToJson() writes only "exams", so a file with the legacy text changes to the new form at its
    // first save.
    const auto exams = pReader.Member(pAnalyzerJson, path, QStringLiteral("exams"), false, kExpectArray);
    if (!exams) {
        pAnalyzer.LoadExamsFromLegacyText(pReader.OptionalString(pAnalyzerJson, path, QStringLiteral("examsIds")));
        return;
    }
    const QString examsPath = QStringLiteral("analyzer/exams");
    const QJsonArray list = pReader.Array(*exams, examsPath);
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString examPath = QStringLiteral("%1[%2]").arg(examsPath).arg(i + 1);
        const QJsonObject exam = pReader.Object(list.at(i), examPath);
        // Every member of an exam may be missing. An exam without an id gets 0, which
        // GetExamIdsAsCsv() leaves out because it lists ids greater than 0.
        pAnalyzer.AddExam(pReader.OptionalInt32(exam, examPath, QStringLiteral("id"), 0),
                          pReader.OptionalString(exam, examPath, QStringLiteral("description")),
                          pReader.OptionalString(exam, examPath, QStringLiteral("attributes")));
    }
}

// The top-level object of the file pFileName.
QJsonObject ReadRoot(const QString& pFileName, const TConfigReader& pReader)
{
    QFile file(pFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        pReader.Fail(QStringLiteral("não pode ser lido (%1).").arg(file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it had read when an error stops it, so the error state must be
    // tested before the bytes are used. Otherwise a read error would be reported as invalid JSON.
    if (file.error() != QFileDevice::NoError) {
        pReader.Fail(QStringLiteral("não pode ser lido (%1).").arg(file.errorString()));
    }
    file.close();

    // QJsonDocument skips a UTF-8 byte-order mark.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(FromUtf16(bytes, pReader), &parseError);
    // The position counts bytes of the UTF-8 text given to the parser. For a file in UTF-16 that
    // is the converted text, not the bytes on disk.
    if (parseError.error != QJsonParseError::NoError) {
        pReader.Fail(QStringLiteral("não é um JSON válido (%1, na posição %2).")
                         .arg(parseError.errorString())
                         .arg(parseError.offset));
    }
    if (!document.isObject()) {
        pReader.Fail(QStringLiteral("o nível principal tem %1; esperado: um objeto.")
                         .arg(document.isArray() ? kExpectArray : QStringLiteral("um valor simples")));
    }
    return document.object();
}

void LoadDatabase(const TConfigReader& pReader, const QJsonObject& pRoot, TMyDBInfo& pInfo)
{
    const QString dbPath = QStringLiteral("database");
    const QJsonObject database = pReader.RequiredObject(pRoot, QString(), dbPath);
    // "server" and "user" must exist as texts even though a fallback stands beside each:
    // RequiredString() raises before Coalesce() is called.
    pInfo.server = TString::Coalesce(
        {pReader.RequiredString(database, dbPath, QStringLiteral("server")), QStringLiteral("/3050")});
    pInfo.database = pReader.OptionalPath(database, dbPath, QStringLiteral("database"));
    pInfo.user =
        TString::Coalesce({pReader.RequiredString(database, dbPath, QStringLiteral("user")), QStringLiteral("sysdba")});
    // Taken exactly as written, with no fallback; an empty password is accepted.
    pInfo.password = pReader.RequiredString(database, dbPath, QStringLiteral("password"));
}

void LoadAnalyzer(const TConfigReader& pReader, const QJsonObject& pRoot, TAnalyzer& pAnalyzer)
{
    const QString anPath = QStringLiteral("analyzer");
    const QJsonObject analyzer = pReader.RequiredObject(pRoot, QString(), anPath);
    pAnalyzer.name = pReader.OptionalString(analyzer, anPath, QStringLiteral("name"));
    pAnalyzer.corvelId = pReader.OptionalInt32(analyzer, anPath, QStringLiteral("corvelId"), 0);
    pAnalyzer.dialect = pReader.OptionalString(analyzer, anPath, QStringLiteral("dialect"));
    // The check ignores letter case, so a known key keeps the case it was written in.
    if (!IsKnownDialect(pAnalyzer.dialect)) {
        // Unlike other wrong values, an unknown dialect does not fail the load. The next Save()
        // writes "auto" in its place, so the unknown text is then gone from the file.
        pAnalyzer.dialect = QStringLiteral("auto");
    }
    pAnalyzer.directoryToResults = pReader.OptionalPath(analyzer, anPath, QStringLiteral("directoryToResults"));
    LoadExams(pReader, analyzer, pAnalyzer);
}

// A list that cannot be read fails the whole load: skipping an entry could
// leave the list empty, and an empty list lets every address in.
void LoadAllowedHosts(const TConfigReader& pReader, const QJsonObject& pTcpServer, TAllowedHosts& pHosts)
{
    const QString path = QStringLiteral("tcpServer/allowedHosts");
    const auto member =
        pReader.Member(pTcpServer, QStringLiteral("tcpServer"), QStringLiteral("allowedHosts"), false, kExpectArray);
    if (!member) {
        // Absent and null both mean an empty list, that is, no restriction. A wrong type does not
        // get this far, because Array() refuses it below.
        pHosts = TAllowedHosts();
        return;
    }
    const QJsonArray list = pReader.Array(*member, path);
    QStringList entries;
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Each item must be a text. The index goes into the path, so a number in second place is
        // reported as "tcpServer/allowedHosts[2]".
        entries.append(pReader.String(list.at(i), QStringLiteral("%1[%2]").arg(path).arg(i + 1)));
    }
    QString invalid;
    if (!TAllowedHosts::Parse(entries, pHosts, invalid)) {
        pReader.Fail(
            QStringLiteral("a chave \"%1\" tem \"%2\"; esperado: %3.").arg(path, invalid, TAllowedHosts::kExpected));
    }
}

void LoadTcpServer(const TConfigReader& pReader, const QJsonObject& pRoot, TTcpServer& pTcpServer)
{
    const QString tcpPath = QStringLiteral("tcpServer");
    const QJsonObject tcpServer = pReader.RequiredObject(pRoot, QString(), tcpPath);
    // Member() and Int32() are combined by hand because the reader has no method for a required
    // number. The dereference holds since a missing required key has already raised.
    pTcpServer.encoding =
        pReader.Int32(*pReader.Member(tcpServer, tcpPath, QStringLiteral("encoding"), true, kExpectInt32),
                      QStringLiteral("tcpServer/encoding"));
    pTcpServer.port = pReader.OptionalInt32(tcpServer, tcpPath, QStringLiteral("port"), 6000);
    const QString maxPath = QStringLiteral("tcpServer/maxConnections");
    pTcpServer.maxConnections =
        pReader.OptionalInt32(tcpServer, tcpPath, QStringLiteral("maxConnections"), TTcpServer::kDefaultMaxConnections);
    // Checked after reading, so an explicit 0 or a negative number stops the load and is not
    // silently replaced by the default.
    if (pTcpServer.maxConnections < 1) {
        pReader.Fail(QStringLiteral("a chave \"%1\" vale %2; esperado: um número inteiro de 1 em diante.")
                         .arg(maxPath)
                         .arg(pTcpServer.maxConnections));
    }
    LoadAllowedHosts(pReader, tcpServer, pTcpServer.allowedHosts);
}

// The object "link", last in the file; absent: the TCP server of today.
void LoadLink(const TConfigReader& pReader, const QJsonObject& pRoot, TLinkSettings& pLink)
{
    const QString path = QStringLiteral("link");
    // Reset before the early return, so an absent object leaves the defaults and nothing from an
    // earlier use of pLink.
    pLink = TLinkSettings();
    const auto member = pReader.Member(pRoot, QString(), path, false, kExpectObject);
    if (!member) {
        return;
    }
    const QJsonObject link = pReader.Object(*member, path);
    // Set as soon as the object exists, even an empty one whose settings all take their defaults.
    pLink.inFile = true;
    const auto fail = [&](const QString& pKey, const QString& pValue, const QString& pExpected) {
        pReader.Fail(QStringLiteral("a chave \"%1\" vale %2; esperado: %3.")
                         .arg(TConfigReader::Join(path, pKey), pValue, pExpected));
    };
    // pParse does the real work: it stores the parsed value in pLink and returns whether the text
    // was known. For a missing key it is not called, so pLink keeps the default set above. The
    // callers below ignore the returned text.
    const auto text = [&](const char* pKey, const QString& pMissing, const QString& pExpected, auto pParse) {
        const QString key = QString::fromLatin1(pKey);
        const auto value = pReader.Member(link, path, key, false, pExpected);
        if (!value) {
            return pMissing;
        }
        const QString read = pReader.String(*value, TConfigReader::Join(path, key));
        if (!pParse(read)) {
            fail(key, QStringLiteral("\"%1\"").arg(read), pExpected);
        }
        return read;
    };
    // The value for "missing" passes through pValid as well, so a default that breaks its own rule
    // would make every file without the key fail to load.
    const auto number = [&](const char* pKey, int pMissing, const QString& pExpected, auto pValid) {
        const QString key = QString::fromLatin1(pKey);
        const int read = pReader.OptionalInt32(link, path, key, pMissing);
        if (!pValid(read)) {
            fail(key, QString::number(read), pExpected);
        }
        return read;
    };
    text("mode", QString(), QStringLiteral("\"tcpServer\", \"tcpClient\" ou \"serial\""), [&](const QString& t) {
        return TLinkSettings::ParseMode(t, pLink.mode);
    });
    pLink.host = pReader.OptionalString(link, path, QStringLiteral("host"));
    // 0 has to be allowed because ToJson() writes the port even when it was not configured;
    // refusing it would make a saved file unreadable.
    pLink.port = number("port", 0, QStringLiteral("um número inteiro de 1 a 65535, ou 0 (não configurada)"), [](int v) {
        return v >= 0 && v <= 65535;
    });
    pLink.device = pReader.OptionalPath(link, path, QStringLiteral("device"));
    pLink.baudRate = number("baudRate",
                            9600,
                            QStringLiteral("uma velocidade padrão (1200, 2400, 4800, 9600, 19200, 38400, 57600 ou "
                                           "115200)"),
                            [](int v) { return TLinkSettings::IsStandardBaudRate(v); });
    pLink.dataBits = number("dataBits", 8, QStringLiteral("7 ou 8"), [](int v) { return v == 7 || v == 8; });
    text("parity", QString(), QStringLiteral("\"none\", \"even\" ou \"odd\""), [&](const QString& t) {
        return TLinkSettings::ParseParity(t, pLink.parity);
    });
    pLink.stopBits = number("stopBits", 1, QStringLiteral("1 ou 2"), [](int v) { return v == 1 || v == 2; });
    text("flowControl", QString(), QStringLiteral("\"none\", \"rtscts\" ou \"xonxoff\""), [&](const QString& t) {
        return TLinkSettings::ParseFlowControl(t, pLink.flowControl);
    });
    // A value outside the range fails the load. The top-level dbReconnectInterval is treated
    // differently: a low value there is raised to the minimum.
    pLink.reconnectSeconds =
        number("reconnectSeconds",
               5,
               QStringLiteral("um número inteiro de 1 a %1").arg(TLinkSettings::kMaxReconnectSeconds),
               [](int v) { return v >= 1 && v <= TLinkSettings::kMaxReconnectSeconds; });
}

// ---------------------------------------------------------------- writing

// A JSON value that keeps its members in the order they were added.
struct TJsonNode
{
    // The kind decides which of the fields below counts; the others keep their defaults. A tree of
    // its own is used because QJsonObject sorts its members by key, which would lose the order of
    // the file.
    enum class TKind
    {
        String,
        Number,
        Bool,
        Object,
        Array
    };

    TKind kind = TKind::Object;
    QString text;
    int number = 0;
    bool flag = false;
    std::vector<QString> keys;  // Object only, one per child
    // For an Object, children[i] is the value of keys[i]; for an Array, keys stays empty. A vector
    // of the type being defined is allowed since C++17.
    std::vector<TJsonNode> children;

    // These factories fill the aggregate by position, so adding or moving a field above means
    // changing each of the braced lists here.
    static TJsonNode Str(const QString& pText) { return TJsonNode{TKind::String, pText, 0, false, {}, {}}; }
    static TJsonNode Num(int pNumber) { return TJsonNode{TKind::Number, {}, pNumber, false, {}, {}}; }
    static TJsonNode Flag(bool pFlag) { return TJsonNode{TKind::Bool, {}, 0, pFlag, {}, {}}; }
    static TJsonNode Obj() { return TJsonNode{}; }
    static TJsonNode Arr() { return TJsonNode{TKind::Array, {}, 0, false, {}, {}}; }

    // Grows both vectors together, which keeps them the same length, and returns the node so that
    // calls can be chained. Repeated keys are not detected: each would be written. Arrays bypass
    // it and append to children directly.
    TJsonNode& Add(const QString& pKey, TJsonNode pValue)
    {
        keys.push_back(pKey);
        children.push_back(std::move(pValue));
        return *this;
    }
};

TJsonNode ExamsToJsonArray(const TAnalyzer& pAnalyzer)
{
    TJsonNode array = TJsonNode::Arr();
    // The order is kept because it carries meaning: GetAttributesByExamId() takes the first exam
    // with a given id.
    for (const TAnalyzerExam& exam : pAnalyzer.exams) {
        TJsonNode item = TJsonNode::Obj();
        item.Add(QStringLiteral("id"), TJsonNode::Num(exam.id))
            .Add(QStringLiteral("description"), TJsonNode::Str(exam.description))
            .Add(QStringLiteral("attributes"), TJsonNode::Str(exam.attributes));
        array.children.push_back(std::move(item));
    }
    return array;
}

TJsonNode HostsToJsonArray(const TAllowedHosts& pHosts)
{
    TJsonNode array = TJsonNode::Arr();
    for (const QString& entry : pHosts.Entries()) {
        array.children.push_back(TJsonNode::Str(entry));
    }
    return array;
}

TJsonNode ToJson(const TConfigValues& pValues)
{
    // The order of the Add() calls is the order in the file. Keys that Load() requires, such as
    // "server", "user", "password" and "encoding", must be written even when empty or zero, or the
    // next start could not read the file.
    TJsonNode database = TJsonNode::Obj();
    database.Add(QStringLiteral("server"), TJsonNode::Str(pValues.myDBInfo.server))
        .Add(QStringLiteral("database"), TJsonNode::Str(pValues.myDBInfo.database))
        .Add(QStringLiteral("user"), TJsonNode::Str(pValues.myDBInfo.user))
        .Add(QStringLiteral("password"), TJsonNode::Str(pValues.myDBInfo.password));

    TJsonNode analyzer = TJsonNode::Obj();
    analyzer.Add(QStringLiteral("name"), TJsonNode::Str(pValues.analyzer.name))
        .Add(QStringLiteral("corvelId"), TJsonNode::Num(pValues.analyzer.corvelId))
        .Add(QStringLiteral("dialect"), TJsonNode::Str(pValues.analyzer.dialect))
        .Add(QStringLiteral("directoryToResults"), TJsonNode::Str(pValues.analyzer.directoryToResults))
        .Add(QStringLiteral("exams"), ExamsToJsonArray(pValues.analyzer));

    TJsonNode tcpServer = TJsonNode::Obj();
    tcpServer.Add(QStringLiteral("encoding"), TJsonNode::Num(pValues.tcpServer.encoding))
        .Add(QStringLiteral("port"), TJsonNode::Num(pValues.tcpServer.port))
        .Add(QStringLiteral("maxConnections"), TJsonNode::Num(pValues.tcpServer.maxConnections))
        .Add(QStringLiteral("allowedHosts"), HostsToJsonArray(pValues.tcpServer.allowedHosts));

    // The file is rebuilt from the values alone, so a key that is not named here disappears at the
    // next save. "astm" is written as an empty object, and Load() does not read it.
    TJsonNode root = TJsonNode::Obj();
    root.Add(QStringLiteral("adminPassword"), TJsonNode::Str(pValues.adminPassword))
        .Add(QStringLiteral("database"), std::move(database))
        .Add(QStringLiteral("analyzer"), std::move(analyzer))
        .Add(QStringLiteral("astm"), TJsonNode::Obj())
        .Add(QStringLiteral("tcpServer"), std::move(tcpServer))
        .Add(QStringLiteral("activeServerOnStart"), TJsonNode::Flag(pValues.activeServerOnStart))
        .Add(QStringLiteral("startWithWindows"), TJsonNode::Flag(pValues.startWithWindows))
        .Add(QStringLiteral("startMinimized"), TJsonNode::Flag(pValues.startMinimized))
        .Add(QStringLiteral("dbReconnectInterval"), TJsonNode::Num(pValues.dbReconnectInterval))
        .Add(QStringLiteral("metricsFile"), TJsonNode::Str(pValues.metricsFile))
        .Add(QStringLiteral("debugMode"), TJsonNode::Flag(pValues.debugMode));
    // A file without the object is written back without it.
    if (pValues.link.ShouldSave()) {
        const TLinkSettings& link = pValues.link;
        TJsonNode node = TJsonNode::Obj();
        // The enum settings go out as key texts. Each must be one that the matching Parse function
        // accepts, since LoadLink() refuses any other text.
        node.Add(QStringLiteral("mode"), TJsonNode::Str(TLinkSettings::ModeKey(link.mode)))
            .Add(QStringLiteral("host"), TJsonNode::Str(link.host))
            .Add(QStringLiteral("port"), TJsonNode::Num(link.port))
            .Add(QStringLiteral("device"), TJsonNode::Str(link.device))
            .Add(QStringLiteral("baudRate"), TJsonNode::Num(link.baudRate))
            .Add(QStringLiteral("dataBits"), TJsonNode::Num(link.dataBits))
            .Add(QStringLiteral("parity"), TJsonNode::Str(TLinkSettings::ParityKey(link.parity)))
            .Add(QStringLiteral("stopBits"), TJsonNode::Num(link.stopBits))
            .Add(QStringLiteral("flowControl"), TJsonNode::Str(TLinkSettings::FlowControlKey(link.flowControl)))
            .Add(QStringLiteral("reconnectSeconds"), TJsonNode::Num(link.reconnectSeconds));
        root.Add(QStringLiteral("link"), std::move(node));
    }
    return root;
}

void AppendQuoted(const QString& pText, QString& pOut)
{
    pOut += u'"';
    // Works on UTF-16 units. Both halves of a pair reach the default branch one after the other,
    // so they stay together and form one character in the UTF-8 output.
    for (const QChar c : pText) {
        switch (c.unicode()) {
        case u'"':
            pOut += u"\\\"";
            break;
        case u'\\':
            pOut += u"\\\\";
            break;
        // JSON allows this escape but does not demand it. The parser turns it back, so /var/log is
        // stored as \/var\/log and loads as /var/log.
        case u'/':
            pOut += u"\\/";
            break;
        case u'\b':
            pOut += u"\\b";
            break;
        case u'\t':
            pOut += u"\\t";
            break;
        case u'\n':
            pOut += u"\\n";
            break;
        case u'\f':
            pOut += u"\\f";
            break;
        case u'\r':
            pOut += u"\\r";
            break;
        default:
            // Any other control character raw would make the file unreadable JSON.
            if (c.unicode() < 0x20) {
                pOut += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar(u'0'));
            } else {
                pOut += c;
            }
        }
    }
    pOut += u'"';
}

// Calls itself for each child, one level deeper. A node does not indent its own first line,
// because the caller has already written the indentation and, inside an object, the key.
void AppendFormatted(const TJsonNode& pNode, int pLevel, QString& pOut)
{
    static const QString kLineEnd = QStringLiteral("\r\n");
    const auto indent = [](int pDepth) { return QString(pDepth * 4, u' '); };
    switch (pNode.kind) {
    case TJsonNode::TKind::String:
        AppendQuoted(pNode.text, pOut);
        return;
    case TJsonNode::TKind::Number:
        pOut += QString::number(pNode.number);
        return;
    case TJsonNode::TKind::Bool:
        pOut += pNode.flag ? u"true" : u"false";
        return;
    case TJsonNode::TKind::Object:
    case TJsonNode::TKind::Array:
        break;
    }
    const bool isObject = pNode.kind == TJsonNode::TKind::Object;
    // A container without children still takes two lines: the opening bracket, then the closing
    // one at the same depth. The empty "astm" object looks like that.
    pOut += isObject ? u'{' : u'[';
    pOut += kLineEnd;
    for (size_t i = 0; i < pNode.children.size(); ++i) {
        pOut += indent(pLevel + 1);
        if (isObject) {
            // at() raises std::out_of_range if an object ever had fewer keys than children, so a
            // node built without Add() cannot pair a value with a wrong key.
            AppendQuoted(pNode.keys.at(i), pOut);
            pOut += u": ";
        }
        AppendFormatted(pNode.children.at(i), pLevel + 1, pOut);
        // No comma after the last child, since JSON does not allow one there.
        if (i + 1 < pNode.children.size()) {
            pOut += u',';
        }
        pOut += kLineEnd;
    }
    pOut += indent(pLevel);
    pOut += isObject ? u'}' : u']';
}

// 4 blanks per level, ": " after keys, CR LF after every line including the last.
QString FormatJSON(const TJsonNode& pRoot)
{
    QString text;
    AppendFormatted(pRoot, 0, text);
    text += u"\r\n";
    return text;
}

// ---------------------------------------------------------------- files

[[noreturn]] void ThrowSaveError(const QString& pFileName, const QString& pAction, int pErrno)
{
    // The error number goes into the text for the operator and into the exception as its code, so
    // that a caller can tell, say, ENOSPC from EACCES without parsing the message.
    throw EConfigError(QStringLiteral("Arquivo de configuração \"%1\": não foi possível %2 (erro %3: %4).")
                           .arg(pFileName, pAction)
                           .arg(pErrno)
                           .arg(ErrnoText(pErrno)),
                       pErrno);
}

// What the save was doing when a step of WriteNewFile failed.
QString NewFileAction(TNewFileResult::TStep pStep, const QString& pTmpName)
{
    // Called only after a failed write. Close and None share the text after the switch, so every
    // step yields a phrase.
    switch (pStep) {
    case TNewFileResult::TStep::Create:
        return QStringLiteral("criar \"%1\"").arg(pTmpName);
    case TNewFileResult::TStep::Write:
        return QStringLiteral("gravar \"%1\"").arg(pTmpName);
    case TNewFileResult::TStep::Sync:
        return QStringLiteral("descarregar \"%1\" no disco").arg(pTmpName);
    case TNewFileResult::TStep::Close:
    case TNewFileResult::TStep::None:
        break;
    }
    return QStringLiteral("fechar \"%1\"").arg(pTmpName);
}

// Writes pBytes to "<file>.tmp" (a fresh file, owner-only: it holds the
// database password), flushes it, renames it onto the file and flushes the
// folder so that the new name survives a power loss. On failure the old file
// is untouched and the temporary file stays for inspection.
void ReplaceFile(const QString& pFileName, const QByteArray& pBytes)
{
    // The temporary file lies in the same folder as the target because rename() works only within
    // one file system. There it is atomic: a reader finds either the complete old file or the
    // complete new one.
    const QString tmpName = pFileName + QStringLiteral(".tmp");
    const QByteArray path = QFile::encodeName(pFileName);
    const QByteArray tmpPath = QFile::encodeName(tmpName);

    // An earlier failed save may have left its temporary file behind. ENOENT is the usual case,
    // nothing to remove.
    if (::unlink(tmpPath.constData()) != 0 && errno != ENOENT) {
        ThrowSaveError(pFileName, QStringLiteral("remover \"%1\"").arg(tmpName), errno);
    }
    // The data must be flushed before the rename. In the other order a power loss could leave the
    // final name pointing at a file whose contents never reached the disk.
    if (const TNewFileResult written = WriteNewFile(tmpPath, pBytes, S_IRUSR | S_IWUSR); !written.Ok()) {
        ThrowSaveError(pFileName, NewFileAction(written.step, tmpName), written.error);
    }
    // The point of no return: once this succeeds the new contents are in place. An error from the
    // folder steps below is still raised, but by then it means that the new name may not survive a
    // power loss, not that the old file was kept.
    if (::rename(tmpPath.constData(), path.constData()) != 0) {
        ThrowSaveError(pFileName, QStringLiteral("substituir o arquivo por \"%1\"").arg(tmpName), errno);
    }
    // absolutePath() resolves a bare file name against the current directory, so there is a folder
    // to open in that case too.
    const QString folder = QFileInfo(pFileName).absolutePath();
    const TPosixFile dir = TPosixFile::OpenFolder(QFile::encodeName(folder));
    if (!dir.IsOpen()) {
        ThrowSaveError(pFileName, QStringLiteral("abrir a pasta \"%1\"").arg(folder), dir.Error());
    }
    // EINVAL: the file system cannot flush folders; there is nothing more to do.
    if (const int error = dir.Sync(); error != 0 && error != EINVAL) {
        ThrowSaveError(pFileName, QStringLiteral("descarregar a pasta \"%1\" no disco").arg(folder), error);
    }
}

}  // namespace

// The code carries the errno of a failed save step. The errors raised while reading pass none.
EConfigError::EConfigError(const QString& pMessage, int pCode)
    : EQuillonError(pMessage)
    , code(pCode)
{}

// Holds default values and no file name, so Save() raises. values points to an object from the
// start, which lets Snapshot() callers dereference the result without a null test.
TConfigJson::TConfigJson()
    : values(std::make_shared<const TConfigValues>())
{}

TConfigJson::TConfigJson(const QString& pFileName, const QString& pInitialPassword)
    : fileName_(pFileName)
{
    // An existing file that cannot be read or parsed raises out of the constructor; it is not
    // replaced by defaults. pInitialPassword is ignored on this path, so it cannot change the
    // password of an existing file.
    if (QFileInfo::exists(fileName_)) {
        values = std::make_shared<const TConfigValues>(Load());
        return;
    }
    TConfigValues defaults;
    // No built-in password: without one the hash stays empty and the login
    // refuses every password until an installer sets it.
    if (!pInitialPassword.isEmpty()) {
        try {
            defaults.adminPassword = TBCrypt::HashPassword(pInitialPassword, kPasswordCost);
        } catch (const std::exception& e) {
            // Rewraps a hashing failure, so that the caller gets the same exception type, with the
            // file name, as for the other configuration errors.
            throw EConfigError(QStringLiteral("Arquivo de configuração \"%1\": não foi possível gerar o hash da "
                                              "senha inicial (%2).")
                                   .arg(fileName_, QString::fromUtf8(e.what())));
        }
    }
    // The values must be in place before Save(), which reads them through Snapshot(). If that save
    // fails, the exception leaves the constructor and no object exists.
    values = std::make_shared<const TConfigValues>(std::move(defaults));
    Save();
}

qsizetype TConfigJson::ControlCharacterAt(const QString& pPath)
{
    // Covers U+0000 to U+001F, such as tab and line ends; the blank and U+007F pass. An empty path
    // gives -1, so an unset path is valid.
    const auto found = std::find_if(pPath.cbegin(), pPath.cend(), [](QChar pChar) { return pChar.unicode() < 0x20; });
    return found == pPath.cend() ? -1 : found - pPath.cbegin();
}

std::shared_ptr<const TConfigValues> TConfigJson::Snapshot() const
{
    // The lock covers only the copy of the pointer. The caller then shares ownership of values
    // that no longer change, and can read several settings that belong together even if Publish()
    // runs meanwhile.
    std::lock_guard guard(valuesLock);
    return values;
}

void TConfigJson::Publish(TConfigValues pValues)
{
    // Allocated before the lock is taken, which leaves just a pointer swap inside it. The whole
    // set is replaced: if two threads each change a copy of the same snapshot, the later Publish()
    // discards the change of the earlier one.
    auto next = std::make_shared<const TConfigValues>(std::move(pValues));
    {
        std::lock_guard guard(valuesLock);
        values.swap(next);
    }
    // The previous values are released here, outside the lock, unless a reader still holds them.
}

void TConfigJson::Save() const
{
    if (fileName_.isEmpty()) {
        throw EConfigError(QStringLiteral("Configuração sem arquivo: não há onde gravar."));
    }
    // Held during the whole write because every save uses the same ".tmp" name. The snapshot is
    // taken inside the lock on purpose: taken before it, a waiting thread could write older values
    // over newer ones. Readers are not held up, since Snapshot() needs only valuesLock, and that
    // just briefly.
    std::lock_guard guard(saveLock);
    const std::shared_ptr<const TConfigValues> current = Snapshot();
    ReplaceFile(fileName_, FormatJSON(ToJson(*current)).toUtf8());
}

// Returns the values without storing them, so a failed load leaves the current ones as they were.
// The caller decides what to do with the result.
TConfigValues TConfigJson::Load() const
{
    const TConfigReader reader(fileName_);
    const QJsonObject root = ReadRoot(fileName_, reader);
    const QString top;

    // Sections are fetched by key, so their order in the file does not matter for reading. Which
    // of several errors gets reported first follows the order of the calls below.
    TConfigValues result;
    result.adminPassword = reader.RequiredString(root, top, QStringLiteral("adminPassword"));
    LoadDatabase(reader, root, result.myDBInfo);
    LoadAnalyzer(reader, root, result.analyzer);
    LoadTcpServer(reader, root, result.tcpServer);
    result.activeServerOnStart = reader.OptionalBool(root, top, QStringLiteral("activeServerOnStart"));
    result.startWithWindows = reader.OptionalBool(root, top, QStringLiteral("startWithWindows"));
    result.startMinimized = reader.OptionalBool(root, top, QStringLiteral("startMinimized"));
    // Low values are raised and not refused: a missing key gives 30, while 2, 0 and negative
    // numbers give 5. The next save writes the raised value.
    result.dbReconnectInterval =
        std::max(reader.OptionalInt32(root, top, QStringLiteral("dbReconnectInterval"), 30), 5);
    result.metricsFile = reader.OptionalPath(root, top, QStringLiteral("metricsFile"));
    result.debugMode = reader.OptionalBool(root, top, QStringLiteral("debugMode"));
    LoadLink(reader, root, result.link);
    return result;
}
