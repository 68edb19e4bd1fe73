#include "FuzzTargets.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include "astm/AstmRecords.h"
#include "astm/TAstmDialect.h"
#include "astm/TAstmDialectInfo.h"
#include "auth/TBCrypt.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TConnectionHandler.h"
#include "link/TLinkTypes.h"
#include "link/TTcpContext.h"
#include "query/TResultFile.h"
#include "util/TString.h"
#include "util/TTextCodec.h"

namespace quillonfuzz {

namespace {

void AbortOnFailure(const std::string& pWhat)
{
    std::fprintf(stderr, "fuzz property broken: %s\n", pWhat.c_str());
    std::abort();
}

TFailureHandler gFailureHandler = AbortOnFailure;

void Check(bool pHolds, const char* pProperty, const QString& pDetail = QString())
{
    if (!pHolds) {
        std::string what = pProperty;
        if (!pDetail.isEmpty()) {
            what += ": " + pDetail.left(512).toStdString();
        }
        gFailureHandler(what);
    }
}

QString Hex(const QByteArray& pBytes)
{
    return QString::fromLatin1(pBytes.left(256).toHex(' '));
}

// Scratch files live in memory where the system offers it: the link target may
// write a result file on every input.
QString ScratchRoot()
{
    const QString shm = QStringLiteral("/dev/shm");
    const QFileInfo info(shm);
    return info.isDir() && info.isWritable() ? shm : QDir::tempPath();
}

const QTemporaryDir& ScratchDir()
{
    static const QTemporaryDir dir(ScratchRoot() + QStringLiteral("/quillon-fuzz-XXXXXX"));
    if (!dir.isValid()) {
        AbortOnFailure("no scratch folder: " + dir.errorString().toStdString());
    }
    return dir;
}

// Text from the input's bytes, the decoding chosen by pSelector.
QString TextFrom(std::uint8_t pSelector, QByteArrayView pBytes)
{
    switch (pSelector % 3) {
    case 0:
        return TTextCodec::DecodeLatin1(pBytes);
    case 1:
        return QString::fromUtf8(pBytes);
    default:
        return TTextCodec::DecodeUtf16LE(pBytes);
    }
}

// ---------------------------------------------------------------- link

// Chunks of the link input are separated by these two bytes (not UTF-8, and
// rare in single-byte text); an empty chunk is a pass on a quiet line, where
// the protocol timers run out.
const QByteArray kChunkSeparator("\xFE\xFF", 2);
// A chunk must fit in the socket's buffer, which is drained only between passes.
constexpr qsizetype kMaxChunk = 64 * 1024;
const int kEncodings[] = {TTextCodec::ecAscii, TTextCodec::ecUtf8, TTextCodec::ecUtf16, TTextCodec::ecLatin1, 1252};

// A connection whose pauses return at once: the handler pauses after each ACK
// for a real serial line's sake, which would only slow the fuzzer down.
class TFuzzContext final : public TTcpContext
{
public:
    using TTcpContext::TTcpContext;
    void Pause(int) override {}
};

// The record type of the line the handler keeps unfinished, as the handler
// reads it: up to the first ETX, without the link's control characters.
QChar KeptRecordType(const QString& pLine)
{
    QString line = pLine.left(pLine.indexOf(ETX) >= 0 ? pLine.indexOf(ETX) : pLine.size());
    for (const QChar c : {STX, EOT, ENQ, ACK, NAK}) {
        line.remove(c);
    }
    return GetRecordType(line);
}

// Whether a pass on a quiet line ends at once: only when a timer is due. Any
// other quiet pass would wait its 250 ms for bytes that never come.
bool TimerRunning(const TClient& pClient)
{
    if (pClient.receive.framer.FrameOpen()) {
        return true;
    }
    if (pClient.transmissionMode == tmUseFlowControl) {
        return (pClient.role == SlaveRole && pClient.receive.receiveDeadline != TClient::TClock::time_point())
               || (pClient.role == MasterRole && pClient.ReplyDeadline() != TClient::TClock::time_point());
    }
    return KeptRecordType(pClient.partialLine) == u'L';
}

// Reads and drops what the connection writes until it closes, on its own
// thread: a pass may write more than a socket buffer holds (one ACK a write
// for each of many ENQs) and would otherwise wait for a reader forever.
std::thread StartDrain(int pFd)
{
    return std::thread([pFd] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(pFd, buffer, sizeof buffer, 0);
            if (n > 0 || (n < 0 && errno == EINTR)) {
                continue;
            }
            return;
        }
    });
}

bool SendChunk(int pFd, const QByteArray& pChunk)
{
    qsizetype done = 0;
    while (done < pChunk.size()) {
        const ssize_t n = send(pFd, pChunk.constData() + done, size_t(pChunk.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

QList<QByteArray> SplitChunks(const QByteArray& pBytes)
{
    QList<QByteArray> chunks;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = pBytes.indexOf(kChunkSeparator, from);
        const QByteArray chunk = pBytes.mid(from, at < 0 ? -1 : at - from);
        chunks.append(chunk.left(kMaxChunk));
        if (at < 0) {
            return chunks;
        }
        from = at + kChunkSeparator.size();
    }
}

void ClearFolder(const QString& pPath)
{
    QDir dir(pPath);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        dir.remove(name);
    }
}

// ---------------------------------------------------------------- records

void CheckFileName(const QString& pName)
{
    for (const int counter : {0, 1, 99, 100, 12345}) {
        const QString ending = TResultFile::Suffix(counter) + QStringLiteral(".astm");
        const QString fileName = TResultFile::FileName(pName, counter);
        Check(fileName.toUtf8().size() <= 255, "a result file name fits in 255 bytes of UTF-8", fileName);
        Check(fileName.endsWith(ending), "a result file name ends with its suffix and .astm", fileName);
        const QString kept = fileName.chopped(ending.size());
        Check(pName.startsWith(kept), "a result file name keeps the start of its name", fileName);
        const bool cutPair = kept.size() < pName.size() && !kept.isEmpty() && kept.back().isHighSurrogate()
                             && pName.at(kept.size()).isLowSurrogate();
        Check(!cutPair, "a result file name cuts no surrogate pair", fileName);
        if (pName.toUtf8().size() + ending.size() <= 255) {
            Check(kept == pName, "a name that fits is kept whole", fileName);
        }
    }
}

// ---------------------------------------------------------------- codecs

// The characters a single-byte encoder can hold, as its decoder gives them.
bool AllBelow(QStringView pText, char16_t pLimit)
{
    for (const QChar c : pText) {
        if (c.unicode() >= pLimit) {
            return false;
        }
    }
    return true;
}

// The number of characters of pText, a surrogate pair counting as one.
qsizetype CharacterCount(QStringView pText)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < pText.size(); ++i, ++count) {
        if (pText.at(i).isHighSurrogate() && i + 1 < pText.size() && pText.at(i + 1).isLowSurrogate()) {
            ++i;
        }
    }
    return count;
}

bool HasLoneSurrogate(QStringView pText)
{
    for (qsizetype i = 0; i < pText.size(); ++i) {
        const QChar c = pText.at(i);
        if (c.isHighSurrogate() && i + 1 < pText.size() && pText.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            return true;
        }
    }
    return false;
}

}  // namespace

void SetFailureHandler(TFailureHandler pHandler)
{
    gFailureHandler = pHandler ? pHandler : AbortOnFailure;
}

int LinkReceive(const std::uint8_t* pData, std::size_t pSize)
{
    if (pSize < 2) {
        return 0;
    }
    const int encoding = kEncodings[pData[0] % std::size(kEncodings)];
    const std::uint8_t flags = pData[1];
    const bool flowControl = (flags & 0x01) != 0;
    const bool analyzerConfigured = (flags & 0x02) != 0;
    const int dialect = (flags >> 2) % int(DIALECTS.size() + 1);  // 0: "auto"

    static const QString results = [] {
        const QString path = ScratchDir().path() + QStringLiteral("/results");
        QDir().mkpath(path);
        return path;
    }();

    TConfigJson config;
    TConfigValues values;
    values.tcpServer.encoding = encoding;
    values.analyzer.directoryToResults = results;
    // With an analyzer configured a query gets its answer (every sample not
    // found: there is no database), which exercises the sending side too.
    values.analyzer.corvelId = analyzerConfigured ? 1 : 0;
    if (dialect > 0) {
        values.analyzer.dialect = DIALECTS[dialect - 1].key.toString();
    }
    config.Publish(values);

    int exceptions = 0;
    QString lastException;
    std::mutex dbLock;
    TConnectionHandler handler(
        [&](const QString& pLine) {
            if (pLine.startsWith(QStringLiteral("[ERRO] Exception"))) {
                ++exceptions;
                lastException = pLine;
            }
        },
        config,
        nullptr,
        dbLock);
    // Every timer runs out on the first quiet pass.
    handler.timers = TLinkTimers{0, 0, 0, 0};

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        AbortOnFailure("socketpair failed");
    }
    const int analyzer = fds[0];
    std::thread drain = StartDrain(analyzer);
    {
        TFuzzContext context(fds[1], QStringLiteral("127.0.0.1"), 40000);
        QList<QByteArray> chunks = SplitChunks(QByteArray(reinterpret_cast<const char*>(pData) + 2, pSize - 2));
        if (flowControl) {
            chunks.prepend(QByteArray("\x05"));
        }
        for (const QByteArray& chunk : std::as_const(chunks)) {
            if (chunk.isEmpty()) {
                if (context.Data() == nullptr || !TimerRunning(*context.Data())) {
                    continue;
                }
            } else if (!SendChunk(analyzer, chunk)) {
                AbortOnFailure("send to the connection failed");
            }
            handler.TCPServerExecute(context);
        }
        handler.TCPServerDisconnect(context);
    }
    // The context closed its end: the drain sees the end of the stream.
    drain.join();
    close(analyzer);
    ClearFolder(results);
    Check(exceptions == 0, "no receive pass ends in an exception", lastException);
    return 0;
}

int Records(const std::uint8_t* pData, std::size_t pSize)
{
    if (pSize < 1) {
        return 0;
    }
    const std::uint8_t selector = pData[0];
    const QString text = TextFrom(selector, QByteArrayView(pData + 1, qsizetype(pSize - 1)));
    // Lines cut at CR only (as the link cuts them, LF kept) or at CR and LF.
    QStringList lines;
    if ((selector & 0x04) != 0) {
        QString current;
        for (const QChar c : text) {
            if (c == CR || c == LF) {
                lines.append(std::exchange(current, QString()));
            } else {
                current.append(c);
            }
        }
        lines.append(current);
    } else {
        lines = text.split(CR);
    }

    for (const QString& line : std::as_const(lines)) {
        const QChar type = GetRecordType(line);
        if (!type.isNull()) {
            Check(type >= u'A' && type <= u'Z', "a record type is a letter A to Z", line);
            Check(line.contains(QString(type) + u'|'), "a record type is followed by |", line);
        }
    }

    const TAstmDialectClass detected = DetectLegacyDialect(lines);
    bool known = detected.IsNone();
    for (const TAstmDialectInfo& info : DIALECTS) {
        known = known || info.dialectClass == detected;
        const std::unique_ptr<TAstmDialect> dialect = info.dialectClass.CreateInstance();
        const QString sampleIds = dialect->ExtractSampleId(lines);
        (void)sampleIds;
    }
    Check(known, "a detected dialect is one of the registry");

    const QString sampleId = TResultFile::SampleIdFromLines(lines);
    Check(!sampleId.contains(u'"'), "a sample identifier holds no double quote", sampleId);
    Check(TString::Trim(sampleId) == sampleId, "a sample identifier is trimmed", sampleId);
    for (const QString& id : {sampleId, lines.value(0)}) {
        const QString name = TResultFile::NameFromSampleId(id);
        Check(!name.isEmpty() || TString::Trim(id).isEmpty(), "a result name is never empty", id);
        for (const QChar c : name) {
            Check(!QStringView(u"\\/:*?\"<>|").contains(c) && c != QChar(u'\0'),
                  "a result name holds no character a file name cannot hold",
                  name);
        }
        CheckFileName(name);
    }
    CheckFileName(text);
    return 0;
}

int Config(const std::uint8_t* pData, std::size_t pSize)
{
    static const QString fileName = ScratchDir().path() + QStringLiteral("/quillon.json");
    {
        QFile file(fileName);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char*>(pData), qint64(pSize)) != qint64(pSize)) {
            AbortOnFailure("the configuration file cannot be written");
        }
    }
    std::optional<TConfigValues> loaded;
    try {
        const TConfigJson config(fileName);
        loaded = *config.Snapshot();
        // What was loaded is saved and loads back the same.
        config.Save();
    } catch (const EConfigError&) {
        return 0;
    }
    try {
        const TConfigJson reloaded(fileName);
        Check(*reloaded.Snapshot() == *loaded, "a saved configuration loads back the same values");
    } catch (const EConfigError& e) {
        Check(false, "a saved configuration loads again", e.Message());
    }
    return 0;
}

int BCrypt(const std::uint8_t* pData, std::size_t pSize)
{
    if (pSize < 1) {
        return 0;
    }
    // Only the parser is the point: hashing at a higher cost takes too long.
    constexpr int kMaxHashedCost = 5;
    const QString stored = TextFrom(pData[0], QByteArrayView(pData + 1, qsizetype(pSize - 1)));
    const QString password = QStringLiteral("Senha-Fixa-123");

    TBCrypt::THashInfo info;
    const bool parsed = TBCrypt::TryParseHashString(stored, info);
    if (parsed) {
        Check(info.salt.size() == TBCrypt::kSaltBytes, "a parsed salt has 16 bytes", stored);
        Check(info.cost >= 1, "a parsed cost is positive", stored);
        // The same parts written again read back the same.
        const TBCrypt::TRawHash zero{};
        const QString written = info.isEnhanced
                                    ? TBCrypt::FormatEnhancedPasswordHash(info.version, info.cost, info.salt, zero)
                                    : TBCrypt::FormatPasswordHashForBsd(info.version, info.cost, info.salt, zero);
        TBCrypt::THashInfo again;
        const bool reparsed = TBCrypt::TryParseHashString(written, again);
        Check(reparsed, "a written hash string parses", written);
        Check(again.version == info.version && again.cost == info.cost && again.salt == info.salt
                  && again.isEnhanced == info.isEnhanced,
              "a written hash string reads back its parts",
              written);
    }

    const bool outsideCosts = parsed && (info.cost < TBCrypt::kMinCost || info.cost > TBCrypt::kMaxCost);
    if (!parsed || outsideCosts || info.cost <= kMaxHashedCost) {
        bool rehash = false;
        bool threw = false;
        try {
            TBCrypt::CheckPassword(password, stored, rehash);
        } catch (const EBCryptException&) {
            threw = true;
        }
        Check(threw == (!parsed || outsideCosts), "the check raises exactly for unreadable strings and costs", stored);
    }

    // The base-64 of bcrypt gives back any bytes.
    const QByteArrayView bytes(pData, qsizetype(std::min<std::size_t>(pSize, 64)));
    const std::optional<QByteArray> decoded = TBCrypt::BsdBase64Decode(TBCrypt::BsdBase64Encode(bytes, bytes.size()));
    Check(decoded && *decoded == bytes, "bcrypt base-64 round trip", Hex(bytes.toByteArray()));
    return 0;
}

int Codecs(const std::uint8_t* pData, std::size_t pSize)
{
    const QByteArrayView bytes(pData, qsizetype(pSize));
    const QByteArray input = bytes.toByteArray();

    // Single-byte decoders give one character per byte and take every byte back.
    const QString latin1 = TTextCodec::DecodeLatin1(bytes);
    Check(latin1.size() == bytes.size() && TTextCodec::EncodeLatin1(latin1) == input,
          "ISO-8859-1 round trip",
          Hex(input));
    const QString ansi = TTextCodec::DecodeAnsi(bytes);
    Check(ansi.size() == bytes.size() && TTextCodec::EncodeAnsi(ansi) == input, "Windows-1252 round trip", Hex(input));
    const QString ascii = TTextCodec::DecodeAscii(bytes);
    QByteArray asciiExpected = input;
    for (char& b : asciiExpected) {
        if (static_cast<unsigned char>(b) > 0x7F) {
            b = '?';
        }
    }
    Check(ascii.size() == bytes.size() && TTextCodec::EncodeAscii(ascii) == asciiExpected,
          "ASCII round trip with ? for bytes above 0x7F",
          Hex(input));

    // Strict UTF-8: accepts what Qt's stateless decoder accepts, and valid input round-trips.
    QString utf8 = QStringLiteral("unchanged");
    QString error;
    const bool valid = TTextCodec::DecodeUtf8(bytes, utf8, error);
    QStringDecoder reference(QStringConverter::Utf8,
                             QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString referenceText = reference(bytes);
    Check(valid == !reference.hasError(), "strict UTF-8 agrees with Qt on validity", Hex(input));
    if (valid) {
        Check(utf8 == referenceText, "strict UTF-8 decodes as Qt does", Hex(input));
        Check(TTextCodec::EncodeUtf8(utf8) == input, "strict UTF-8 round trip", Hex(input));
        Check(TTextCodec::IncompleteUtf8Tail(bytes) == 0, "valid UTF-8 has no incomplete tail", Hex(input));
    } else {
        Check(utf8 == QStringLiteral("unchanged"), "rejected UTF-8 leaves the text unchanged", Hex(input));
        Check(!error.isEmpty(), "rejected UTF-8 says why", Hex(input));
    }
    const int tail = TTextCodec::IncompleteUtf8Tail(bytes);
    Check(tail >= 0 && tail <= 3 && tail <= bytes.size(), "an incomplete UTF-8 tail has 0 to 3 bytes", Hex(input));

    // UTF-16 LE: every code unit, a final odd byte dropped.
    const QString utf16 = TTextCodec::DecodeUtf16LE(bytes);
    Check(TTextCodec::EncodeUtf16LE(utf16) == input.left(input.size() & ~qsizetype(1)),
          "UTF-16 LE round trip",
          Hex(input));

    // Encoders on any text (lone surrogates included): one byte per character,
    // and whatever the target holds comes back.
    for (const QString& text : {utf16, latin1, ansi}) {
        const qsizetype characters = CharacterCount(text);
        const QByteArray asAscii = TTextCodec::EncodeAscii(text);
        Check(asAscii.size() == characters && AllBelow(TTextCodec::DecodeLatin1(asAscii), 0x80),
              "ASCII writes one 7-bit byte per character",
              text);
        const QByteArray asLatin1 = TTextCodec::EncodeLatin1(text);
        Check(asLatin1.size() == characters, "ISO-8859-1 writes one byte per character", text);
        if (AllBelow(text, 0x100)) {
            Check(TTextCodec::DecodeLatin1(asLatin1) == text, "ISO-8859-1 keeps what it holds", text);
        }
        const QByteArray asAnsi = TTextCodec::EncodeAnsi(text);
        Check(asAnsi.size() == characters, "Windows-1252 writes one byte per character", text);
        if (TTextCodec::EncodeAnsi(TTextCodec::DecodeAnsi(asAnsi)) != asAnsi) {
            Check(false, "Windows-1252 reads back what it wrote", text);
        }
        if (!HasLoneSurrogate(text)) {
            QString back;
            Check(TTextCodec::DecodeUtf8(TTextCodec::EncodeUtf8(text), back, error) && back == text,
                  "UTF-8 keeps every valid text",
                  text);
        }
        for (const int setting : kEncodings) {
            QString decoded;
            const QByteArray encoded = TTextCodec::EncodeBySetting(setting, text);
            Check(TTextCodec::DecodeBySetting(setting, encoded, decoded, error) || HasLoneSurrogate(text),
                  "what the link writes it can read",
                  text);
        }
    }
    return 0;
}

}  // namespace quillonfuzz
