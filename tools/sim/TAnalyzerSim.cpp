/*
 * Plays the analyzer's side of an ASTM dialogue with a host, over a serial line or TCP, as the
 * side that connects or the side that listens. Query and SendResults check their input and pass
 * records to Run, which opens the connection if needed, sends, and for a query reads the answer.
 * In between, text is held as "units", one QChar per byte or per UTF-16 code unit, so framing and
 * checksums need no knowledge of the encoding. Failures on the line travel as ESimError to Run,
 * which closes the connection and returns them as a result; after a success it stays open.
 */
#include "TAnalyzerSim.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "TSimConnection.h"
#include "astm/AstmRecords.h"
#include "util/TString.h"
#include "util/TTextCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// The control characters are char16_t so that they compare with units. All lie below 0x80, so a
// plain char read from the line compares equal to them as well.
constexpr char16_t kSTX = u'\x02';
constexpr char16_t kETX = u'\x03';
constexpr char16_t kEOT = u'\x04';
constexpr char16_t kENQ = u'\x05';
constexpr char16_t kACK = u'\x06';
constexpr char16_t kLF = u'\x0A';
constexpr char16_t kCR = u'\x0D';
constexpr char16_t kNAK = u'\x15';
constexpr char16_t kETB = u'\x17';

// Longest frame text taken from the host (the LIS1-A limit).
constexpr qsizetype kMaxReceivedText = 64000;

using TClock = TSimConnection::TClock;

// Counted from the moment of the call. Callers make a new deadline for each byte, so the limits
// bound the silence between bytes, not the length of a whole message.
TClock::time_point In(int pMilliseconds)
{
    return TClock::now() + std::chrono::milliseconds(pMilliseconds);
}

// Makes a control character readable in transcripts and messages: 0x02 becomes "<STX>", and 0x7F,
// which has no entry in the table, becomes "<0x7f>".
QString Tag(char16_t pUnit)
{
    static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "TAB", "LF",
                                           "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                           "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    if (pUnit < 32) {
        return u'<' + QLatin1String(kNames[pUnit]) + u'>';
    }
    return QStringLiteral("<0x%1>").arg(unsigned(pUnit), 2, 16, QLatin1Char('0'));
}

// Characters that ASTM E1381 does not allow in frame text, and CR, which ends
// a record.
bool IsForbiddenInRecord(QChar pChar)
{
    switch (pChar.unicode()) {
    case 0x01:  // SOH
    case 0x02:  // STX
    case 0x03:  // ETX
    case 0x04:  // EOT
    case 0x05:  // ENQ
    case 0x06:  // ACK
    case 0x0A:  // LF
    case 0x0D:  // CR
    case 0x10:  // DLE
    case 0x11:  // DC1
    case 0x12:  // DC2
    case 0x13:  // DC3
    case 0x14:  // DC4
    case 0x15:  // NAK
    case 0x16:  // SYN
    case 0x17:  // ETB
        return true;
    default:
        // Other control characters, such as TAB, are let through.
        return false;
    }
}

// The sum of the units from the frame number through ETX or ETB, modulo 256,
// as two upper-case hexadecimal digits.
QString Checksum(QStringView pUnits)
{
    // The units "1", "A", CR, ETX add up to 49 + 65 + 13 + 3 = 130, which gives "82". Under UTF-16
    // whole code units are added, but modulo 256 their high bytes drop out: 0x0141 counts as 0x41.
    unsigned sum = 0;
    for (const QChar unit : pUnits) {
        sum += unit.unicode();
    }
    // Padded to two digits, so a sum of 10 gives "0A" and the trailer keeps its fixed length.
    return QStringLiteral("%1").arg(sum % 256, 2, 16, QLatin1Char('0')).toUpper();
}

// Returns the error instead of throwing it, so that the throw stands visibly where the flow ends.
ESimError ProtocolError(const QString& pMessage)
{
    return ESimError(soProtocolError, pMessage);
}

}  // namespace

// Nothing is opened here; the first Run does that.
TAnalyzerSim::TAnalyzerSim(TSimOptions pOptions)
    : options(std::move(pOptions))
    , connection(std::make_unique<TSimConnection>())
{}

// Defined where TSimConnection.h is included, because deleting the connection needs the complete
// type.
TAnalyzerSim::~TAnalyzerSim() = default;

// The simulator can be used again afterwards, as Run opens the connection whenever it finds it not
// open.
void TAnalyzerSim::Close()
{
    connection->Close();
}

// Case does not matter, but the spelling does: "UTF8" is accepted, "utf-8" is not. On false
// pEncoding keeps its value.
bool TAnalyzerSim::ParseEncoding(const QString& pName, TSimEncoding& pEncoding)
{
    static const struct
    {
        const char16_t* name;
        TSimEncoding encoding;
    } kNames[] = {
        {u"ascii", seAscii}, {u"utf8", seUtf8}, {u"latin1", seLatin1}, {u"win1252", seWin1252}, {u"utf16", seUtf16}};
    for (const auto& entry : kNames) {
        if (pName.compare(QStringView(entry.name), Qt::CaseInsensitive) == 0) {
            pEncoding = entry.encoding;
            return true;
        }
    }
    return false;
}

QString TAnalyzerSim::EncodingName(TSimEncoding pEncoding)
{
    switch (pEncoding) {
    case seAscii:
        return u"ascii"_s;
    case seUtf8:
        return u"utf8"_s;
    case seLatin1:
        return u"latin1"_s;
    case seUtf16:
        return u"utf16"_s;
    // Leaves the switch to share the final return with values outside the enumeration. Without a
    // default label, a compiler can warn about an enumerator added later.
    case seWin1252:
        break;
    }
    return u"win1252"_s;
}

// Translates the number stored as tcpServer/encoding. A number without a case of its own, 0 for
// instance, means Windows-1252.
TSimEncoding TAnalyzerSim::EncodingOfSetting(int pSetting)
{
    switch (pSetting) {
    case 10:
        return seAscii;
    case 20:
        return seUtf8;
    case 30:
        return seUtf16;
    case 40:
        return seLatin1;
    default:
        return seWin1252;
    }
}

// Reads the JSON directly and writes nothing to the file. pSetting is set only on success, pError
// only on failure.
bool TAnalyzerSim::SettingOfConfigFile(const QString& pFileName, int& pSetting, QString& pError)
{
    QFile file(pFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        pError = QStringLiteral("cannot read %1: %2").arg(pFileName, file.errorString());
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        pError =
            QStringLiteral("%1 is no Quillon configuration: %2")
                .arg(pFileName, parse.error != QJsonParseError::NoError ? parse.errorString() : u"not a JSON object"_s);
        return false;
    }
    // A missing object or key makes no trouble along this chain; it ends in an undefined value,
    // which the test below refuses.
    const QJsonValue value = document.object().value(u"tcpServer"_s).toObject().value(u"encoding"_s);
    const double number = value.toDouble(0.5);
    // JSON numbers arrive as doubles. 20.0 passes and 20.5 does not, and the range is tested
    // before the cast because converting a double outside the range of int is undefined.
    if (!value.isDouble() || std::trunc(number) != number || number < INT_MIN || number > INT_MAX) {
        pError = QStringLiteral("%1 holds no integer tcpServer/encoding").arg(pFileName);
        return false;
    }
    pSetting = int(number);
    return true;
}

// Two identifiers give four records: H, two Q records numbered 1 and 2, and L. The records carry
// no line end, as the senders add CR. Identifiers and sender are inserted as they are, so Query
// checks them first.
QStringList TAnalyzerSim::QueryMessage(const QStringList& pSampleIds, const QString& pSender, const QDateTime& pNow)
{
    // Header: sender in H.5, processing ID P, version 1, time of the message.
    QStringList message = {u"H|\\^&|||%1|||||||P|1|%2"_s.arg(pSender, pNow.toString(u"yyyyMMddHHmmss"_s))};
    // Query: starting range ID in Q.3 (specimen ID as its second component),
    // all tests, request for orders (Q.13 "O").
    for (qsizetype i = 0; i < pSampleIds.size(); ++i) {
        // Both values go into one arg() call, so a "%2" inside an identifier is not replaced by
        // mistake.
        message.append(u"Q|%1|^%2||^^^ALL||||||||O"_s.arg(QString::number(i + 1), pSampleIds.at(i)));
    }
    message.append(u"L|1|N"_s);
    return message;
}

QStringList TAnalyzerSim::RecordsOfFile(const QByteArray& pBytes)
{
    QString text;
    QString error;
    // UTF-8 is tried first because bytes in an ANSI code page that are not plain ASCII seldom form
    // valid UTF-8; only when decoding fails is the file read as ANSI.
    if (!TTextCodec::DecodeUtf8(pBytes, text, error)) {
        text = TTextCodec::DecodeAnsi(pBytes);
    } else if (text.startsWith(QChar(0xFEFF))) {
        // A byte order mark left in place would stand before the type letter of the first record.
        text.remove(0, 1);
    }
    // CR LF has to be replaced before the lone CR, or each pair would turn into two line ends.
    text.replace(u"\r\n"_s, u"\n"_s).replace(u'\r', u'\n');
    QStringList records = text.split(u'\n');
    // Drops blank lines, among them the empty piece that split() leaves after a final line end.
    records.removeIf([](const QString& pLine) { return TString::Trim(QStringView(pLine)).isEmpty(); });
    return records;
}

// Refuses bad identifiers and sender names before anything is sent; these come back as
// soInputError and leave the connection alone.
TSimResult TAnalyzerSim::Query(const QStringList& pSampleIds)
{
    if (pSampleIds.isEmpty()) {
        return {soInputError, QStringLiteral("no sample identifier to query"), {}};
    }
    for (const QString& id : pSampleIds) {
        const bool usable =
            !TString::Trim(QStringView(id)).isEmpty() && std::none_of(id.begin(), id.end(), [](QChar c) {
                // Nothing in the message is escaped, so a delimiter inside an identifier would
                // split the field. Spaces are allowed inside an identifier, but not as its whole
                // content.
                return c.unicode() < 0x20 || QStringView(u"|\\^&").contains(c);
            });
        if (!usable) {
            return {soInputError,
                    QStringLiteral("sample identifier \"%1\" is empty or holds a delimiter (| \\ ^ &) or a control "
                                   "character")
                        .arg(id),
                    {}};
        }
    }
    if (options.sender.contains(u'|')
        || std::any_of(options.sender.begin(), options.sender.end(), IsForbiddenInRecord)) {
        return {soInputError, QStringLiteral("sender name holds a field delimiter or a control character"), {}};
    }
    return Run(QueryMessage(pSampleIds, options.sender, QDateTime::currentDateTime()), true);
}

// With flow control, success means that the host accepted each frame. In plain mode nothing is
// read back, so it means only that the records were written.
TSimResult TAnalyzerSim::SendResults(const QStringList& pRecords)
{
    if (pRecords.isEmpty()) {
        return {soInputError, QStringLiteral("no record to send"), {}};
    }
    return Run(pRecords, false);
}

TSimResult TAnalyzerSim::Run(const QStringList& pRecords, bool pExpectAnswer)
{
    // Goes through all records before the line is touched, so a message with a bad record is not
    // sent in part.
    for (qsizetype i = 0; i < pRecords.size(); ++i) {
        const QString& record = pRecords.at(i);
        if (const auto bad = std::find_if(record.begin(), record.end(), IsForbiddenInRecord); bad != record.end()) {
            return {soInputError,
                    QStringLiteral("record %1 holds the control character %2, which no record may carry")
                        .arg(QString::number(i + 1), Tag(bad->unicode())),
                    {}};
        }
        // Encodes the record and decodes it again; a difference shows that something was lost on
        // the way. This only warns, and the record is still sent.
        if (options.warning && TextOf(UnitsOf(record)) != record) {
            options.warning(QStringLiteral("record %1 holds characters that the chosen encoding cannot carry; "
                                           "they are sent as \"?\"")
                                .arg(i + 1));
        }
    }
    TSimResult result;
    try {
        // An open connection is used again, so several messages can follow each other on one line.
        if (!connection->IsOpen()) {
            // The serial device wins over the listening port, and that over connecting to the
            // host, when more than one is set.
            if (!options.serialDevice.isEmpty()) {
                connection->OpenSerial(
                    options.serialDevice, options.baudRate, options.dataBits, options.parity, options.stopBits);
            } else if (options.listenPort != 0) {
                connection->Accept(options.host, options.listenPort, options.connectWaitMs);
            } else {
                connection->Connect(options.host, options.port, options.senderMs);
            }
        }
        if (options.plain) {
            SendPlain(pRecords);
        } else {
            SendWithFlowControl(pRecords);
        }
        if (pExpectAnswer) {
            result.records = options.plain ? ReceivePlain() : ReceiveWithFlowControl();
            if (result.records.isEmpty()) {
                // Thrown like the other failures so that it takes the same way out. It concerns an
                // answer with flow control that has an EOT but no record, as ReceivePlain does not
                // return without one.
                throw ESimError(soEmptyAnswer, QStringLiteral("the host's answer held no record"));
            }
        }
    } catch (const ESimError& e) {
        // After a failure the line may be in the middle of a frame, and late bytes would be read
        // as part of the next exchange. Closing makes the next Run start on a fresh connection.
        connection->Close();
        result.outcome = e.outcome;
        result.error = e.message;
    }
    return result;
}

// Encodes text and widens each byte to one QChar. "é" becomes the two units 0xC3 0xA9 in UTF-8 and
// the single unit 0xE9 in Latin-1, while UTF-16 text is its own units already. Frame limits
// therefore count bytes, or code units under UTF-16.
QString TAnalyzerSim::UnitsOf(const QString& pText) const
{
    switch (options.encoding) {
    case seUtf16:
        return pText;
    case seAscii:
        return QString::fromLatin1(TTextCodec::EncodeAscii(pText));
    case seUtf8:
        return QString::fromLatin1(TTextCodec::EncodeUtf8(pText));
    case seLatin1:
        return QString::fromLatin1(TTextCodec::EncodeLatin1(pText));
    case seWin1252:
        break;
    }
    return QString::fromLatin1(TTextCodec::EncodeAnsi(pText));
}

// The way back from UnitsOf. Outside UTF-16 each unit is at most 0xFF, so toLatin1() restores the
// original bytes exactly.
QString TAnalyzerSim::TextOf(QStringView pUnits) const
{
    if (options.encoding == seUtf16) {
        return pUnits.toString();
    }
    const QByteArray bytes = pUnits.toLatin1();
    switch (options.encoding) {
    case seAscii:
        return TTextCodec::DecodeAscii(bytes);
    case seLatin1:
        return TTextCodec::DecodeLatin1(bytes);
    case seUtf8: {
        QString text;
        QString error;
        if (TTextCodec::DecodeUtf8(bytes, text, error)) {
            return text;
        }
        // Bytes that are not valid UTF-8 are read as ANSI instead of being refused. This also
        // happens when a frame shown in the transcript was cut inside a character.
        return TTextCodec::DecodeAnsi(bytes);
    }
    case seWin1252:
    case seUtf16:
        break;
    }
    return TTextCodec::DecodeAnsi(bytes);
}

// Turns the units STX, "1H", CR, ETX into "<STX>1H<CR><ETX>".
QString TAnalyzerSim::Shown(QStringView pUnits) const
{
    QString shown;
    qsizetype at = 0;
    while (at < pUnits.size()) {
        qsizetype end = at;
        // Collects a whole run of printable units before decoding, because a character of several
        // bytes cannot be decoded one unit at a time.
        while (end < pUnits.size() && pUnits.at(end).unicode() >= 0x20 && pUnits.at(end).unicode() != 0x7F) {
            ++end;
        }
        shown += TextOf(pUnits.sliced(at, end - at));
        if (end < pUnits.size()) {
            shown += Tag(pUnits.at(end).unicode());
            ++end;
        }
        at = end;
    }
    return shown;
}

// The readable form is passed in, so that SendFrame builds it once for all its attempts.
void TAnalyzerSim::WriteUnits(const QString& pUnits, const QString& pShown)
{
    if (options.transcript) {
        options.transcript(QStringLiteral("--> ") + pShown);
    }
    // UTF-16 units go out as two bytes, low byte first; the units of the other encodings are bytes
    // already.
    const QByteArray bytes = options.encoding == seUtf16 ? TTextCodec::EncodeUtf16LE(pUnits) : pUnits.toLatin1();
    // A negative delayMs means "not set": 1 ms when sending byte by byte, otherwise none. An
    // explicit 0 stays 0 in both modes.
    const int delay = options.delayMs >= 0 ? options.delayMs : (options.byteByByte ? 1 : 0);
    connection->Write(bytes, options.byteByByte, delay);
}

void TAnalyzerSim::WriteControl(char16_t pControl)
{
    // Under UTF-16 too the control characters go out as one byte each.
    if (options.transcript) {
        options.transcript(QStringLiteral("--> ") + Tag(pControl));
    }
    const int delay = options.delayMs >= 0 ? options.delayMs : (options.byteByByte ? 1 : 0);
    connection->Write(QByteArray(1, char(pControl)), false, delay);
}

// Sends each record as a line ended by CR and waits for no reply between them.
void TAnalyzerSim::SendPlain(const QStringList& pRecords)
{
    for (const QString& record : pRecords) {
        const QString units = UnitsOf(record) + QChar(kCR);
        WriteUnits(units, Shown(units));
    }
}

void TAnalyzerSim::SendWithFlowControl(const QStringList& pRecords)
{
    Establish();
    // Each transmission starts at frame 1. After 7 comes 0, and the count runs on across records.
    int number = 1;
    // At least 1, because with a limit of 0 the loop below would not move forward.
    const qsizetype limit = std::max(1, options.frameTextLimit);
    for (const QString& record : pRecords) {
        // A record longer than one frame's text travels in intermediate frames
        // ending in ETB; its last frame ends in ETX.
        const QString units = UnitsOf(record) + QChar(kCR);
        // With a limit of 240, a record of 500 units plus CR makes 501 units and three frames with
        // 240, 240 and 21 of them. The first two end in ETB, the third in ETX.
        for (qsizetype at = 0; at < units.size(); at += limit) {
            const bool last = at + limit >= units.size();
            // The body runs from the frame number through ETX or ETB, exactly the part the
            // checksum covers. STX, the checksum itself and CR LF stay outside.
            const QString body = QChar(u'0' + number) + units.mid(at, limit) + QChar(last ? kETX : kETB);
            SendFrame(QChar(kSTX) + body + Checksum(body) + QChar(kCR) + QChar(kLF), number);
            number = (number + 1) % 8;
        }
    }
    WriteControl(kEOT);
}

// Asks for the line with ENQ and returns once the host answers ACK. A NAK or an ENQ from the host
// uses up one attempt, while silence or another character ends the exchange at once.
void TAnalyzerSim::Establish()
{
    for (int attempt = 1; attempt <= options.maxAttempts; ++attempt) {
        WriteControl(kENQ);
        char reply = 0;
        if (!connection->ReadByte(reply, In(options.senderMs), QStringLiteral("the reply to ENQ"))) {
            // EOT gives the line back before the attempt is abandoned, so the host is not left
            // waiting for frames.
            WriteControl(kEOT);
            throw ESimError(soTimeout, QStringLiteral("no reply to ENQ within %1 ms").arg(options.senderMs));
        }
        if (options.transcript) {
            options.transcript(QStringLiteral("<-- ") + Tag(char16_t(uchar(reply))));
        }
        switch (reply) {
        case kACK:
            return;
        case kNAK:
            // The host is busy: a new ENQ after the busy delay.
            std::this_thread::sleep_for(std::chrono::milliseconds(options.busyDelayMs));
            break;
        case kENQ:
            // Both sides want the line. The instrument goes first: the host is
            // to yield and answer the ENQ that follows after the delay.
            std::this_thread::sleep_for(std::chrono::milliseconds(options.contentionDelayMs));
            connection->Drain();
            break;
        default:
            throw ProtocolError(QStringLiteral("unexpected %1 in reply to ENQ").arg(Tag(char16_t(uchar(reply)))));
        }
    }
    throw ProtocolError(
        QStringLiteral("the host did not accept ENQ in %1 attempts (NAK or ENQ)").arg(options.maxAttempts));
}

// Repeats the same frame under the same number after each NAK, without a pause, up to maxAttempts
// times. Silence and unexpected characters are not retried.
void TAnalyzerSim::SendFrame(const QString& pFrame, int pNumber)
{
    const QString shown = Shown(pFrame);
    for (int attempt = 1; attempt <= options.maxAttempts; ++attempt) {
        WriteUnits(pFrame, shown);
        char reply = 0;
        if (!connection->ReadByte(reply, In(options.senderMs), QStringLiteral("the reply to frame %1").arg(pNumber))) {
            WriteControl(kEOT);
            throw ESimError(soTimeout,
                            QStringLiteral("no reply to frame %1 within %2 ms").arg(pNumber).arg(options.senderMs));
        }
        if (options.transcript) {
            options.transcript(QStringLiteral("<-- ") + Tag(char16_t(uchar(reply))));
        }
        // EOT in place of ACK accepts the frame and asks the sender to stop
        // soon; the message is short, so it is finished all the same.
        if (reply == kACK || reply == kEOT) {
            return;
        }
        if (reply != kNAK) {
            WriteControl(kEOT);
            throw ProtocolError(
                QStringLiteral("unexpected %1 in reply to frame %2").arg(Tag(char16_t(uchar(reply)))).arg(pNumber));
        }
    }
    WriteControl(kEOT);
    throw ProtocolError(QStringLiteral("frame %1 refused by NAK %2 times; transmission given up")
                            .arg(pNumber)
                            .arg(options.maxAttempts));
}

// Takes the host's turn: ACK to its ENQ, then ACK or NAK for each frame until EOT. Records are
// returned only when the transmission ended properly; otherwise an ESimError discards what was
// collected.
QStringList TAnalyzerSim::ReceiveWithFlowControl()
{
    const bool utf16 = options.encoding == seUtf16;
    char byte = 0;
    if (!connection->ReadByte(byte, In(options.receiverMs), QStringLiteral("the host's answer"))) {
        throw ESimError(soTimeout, QStringLiteral("no answer from the host within %1 ms").arg(options.receiverMs));
    }
    if (options.transcript) {
        options.transcript(QStringLiteral("<-- ") + Tag(char16_t(uchar(byte))));
    }
    if (byte != kENQ) {
        throw ProtocolError(
            QStringLiteral("unexpected %1 where the host's ENQ was expected").arg(Tag(char16_t(uchar(byte)))));
    }
    WriteControl(kACK);

    // Reads the next unit of a frame: a byte, or under UTF-16 a code unit of
    // two bytes (the control characters outside frames stay single bytes).
    const QString inFrame = QStringLiteral("the rest of the host's frame");
    auto readUnit = [&]() -> char16_t {
        char low = 0;
        char high = 0;
        if (!connection->ReadByte(low, In(options.receiverMs), inFrame)
            || (utf16 && !connection->ReadByte(high, In(options.receiverMs), inFrame))) {
            throw ESimError(
                soTimeout, QStringLiteral("the host's frame stopped for %1 ms before its end").arg(options.receiverMs));
        }
        // Without the uchar casts a byte such as 0xE9 could be sign-extended and become 0xFFE9.
        return char16_t(uchar(low) | (utf16 ? uchar(high) << 8 : 0));
    };

    QStringList records;
    QString recordUnits;  // a record begun by intermediate frames
    // Starts at 0 so that the first frame is expected to carry number 1.
    int lastNumber = 0;
    // Keeps a first frame numbered 0 from being taken for a repetition of lastNumber, which is 0
    // before any frame arrived.
    bool accepted = false;
    int refusals = 0;
    QString refusal;
    for (;;) {
        if (!connection->ReadByte(byte, In(options.receiverMs), QStringLiteral("the host's next frame or EOT"))) {
            throw ESimError(soTimeout,
                            QStringLiteral("no frame nor EOT from the host within %1 ms").arg(options.receiverMs));
        }
        if (byte == kEOT) {
            if (options.transcript) {
                options.transcript(QStringLiteral("<-- <EOT>"));
            }
            // The host gave up instead of repeating the refused frame, so the records so far are
            // incomplete and the reason for the last refusal is reported.
            if (refusals > 0) {
                throw ProtocolError(QStringLiteral("the host ended its answer after a refused frame: %1").arg(refusal));
            }
            if (!recordUnits.isEmpty()) {
                throw ProtocolError(
                    QStringLiteral("the host ended its answer inside a record (an intermediate frame without its "
                                   "last frame)"));
            }
            return records;
        }
        // Under UTF-16 the STX of a frame is a code unit too, 02 00 on the line, so a zero byte
        // must follow it. EOT between frames was already handled as a single byte.
        if (byte != kSTX || (utf16 && (!connection->ReadByte(byte, In(options.receiverMs), inFrame) || byte != 0))) {
            throw ProtocolError(
                QStringLiteral("unexpected %1 where a frame or EOT was expected").arg(Tag(char16_t(uchar(byte)))));
        }

        // Frame number through ETX or ETB, then the checksum and CR LF.
        QString body;
        QString fault;
        for (;;) {
            const char16_t unit = readUnit();
            body += QChar(unit);
            if (unit == kETX || unit == kETB) {
                break;
            }
            // These characters cannot belong to a frame that is still running, so the exchange
            // ends here instead of looking for a new start.
            if (unit == kSTX || unit == kEOT || unit == kENQ) {
                throw ProtocolError(QStringLiteral("the host's frame broken off by %1: %2")
                                        .arg(Tag(unit), Shown(QString(QChar(kSTX)) + body)));
            }
            // Stops a host that does not send ETX or ETB from filling memory.
            if (body.size() > kMaxReceivedText) {
                throw ProtocolError(
                    QStringLiteral("a frame of the host longer than %1 characters").arg(kMaxReceivedText));
            }
            // Only remembered here, as the frame must be read to its end before NAK can answer it.
            // CR is allowed because it separates records within a frame.
            if (fault.isEmpty() && unit != kCR && IsForbiddenInRecord(QChar(unit))) {
                fault = QStringLiteral("frame holds the control character %1").arg(Tag(unit));
            }
        }
        // Four units follow ETX or ETB: two checksum digits, CR and LF.
        QString trailer;
        for (int i = 0; i < 4; ++i) {
            trailer += QChar(readUnit());
        }
        if (options.transcript) {
            options.transcript(QStringLiteral("<-- ") + Shown(QString(QChar(kSTX)) + body + trailer));
        }

        // The body is not empty here, since the loop above ends only after adding ETX or ETB.
        const QChar end = body.back();
        const QStringView text = QStringView(body).chopped(1);
        const QString checksum = Checksum(body);
        int number = -1;
        if (!text.isEmpty() && text.front() >= u'0' && text.front() <= u'7') {
            number = text.front().unicode() - u'0';
        }
        const int expected = (lastNumber + 1) % 8;
        // The frame's closing and checksum are judged before its number, because the number in a
        // damaged frame means nothing. The comparison is exact, so the digits must be upper case
        // as Checksum makes them.
        if (trailer.right(2) != QStringLiteral("\r\n")) {
            fault = QStringLiteral("frame not closed by CR LF: %1").arg(Shown(trailer));
        } else if (trailer.left(2) != checksum) {
            fault =
                QStringLiteral("bad checksum in frame: received %1, computed %2").arg(Shown(trailer.left(2)), checksum);
        } else if (number < 0 && !options.acceptUnnumberedFrames) {
            fault = QStringLiteral("frame without a frame number (its text begins \"%1\"): the host does not number "
                                   "its frames")
                        .arg(TextOf(text.left(8)));
        } else if (number >= 0 && accepted && number == lastNumber) {
            // The same frame again: our acknowledgement got lost.
            WriteControl(kACK);
            // The text of this frame is already stored; taking it again would double part of a
            // record.
            continue;
        } else if (number >= 0 && number != expected) {
            fault = QStringLiteral("frame number %1 where %2 was expected").arg(number).arg(expected);
        }
        if (!fault.isEmpty()) {
            refusal = fault;
            // Counts refusals in a row. With maxAttempts at 6, six faulty frames are answered by
            // NAK and the seventh ends the exchange.
            if (++refusals > options.maxAttempts) {
                throw ProtocolError(
                    QStringLiteral("the host's frame refused %1 times: %2").arg(refusals - 1).arg(refusal));
            }
            WriteControl(kNAK);
            continue;
        }

        refusals = 0;
        accepted = true;
        // An unnumbered frame is counted as the expected one, so that the sequence goes on if
        // numbered frames follow.
        lastNumber = number >= 0 ? number : expected;
        // Only the units are joined here. Decoding waits for the whole record, so a character cut
        // between two frames comes out intact.
        recordUnits += number >= 0 ? text.sliced(1) : text;
        if (end == QChar(kETX)) {
            // One frame may carry several records, each ended by CR.
            for (const QString& units : recordUnits.split(QChar(kCR))) {
                // The CR that ends the last record leaves an empty piece after it, which is no
                // record.
                if (!units.isEmpty()) {
                    records.append(TextOf(units));
                }
            }
            recordUnits.clear();
        }
        // Sent only after the text was stored, as ACK lets the host go on to its next frame.
        WriteControl(kACK);
    }
}

// Reads lines until the terminator record L, since nothing else marks the end of a plain answer.
// Without an L the wait ends in a timeout and the records read so far are not returned.
QStringList TAnalyzerSim::ReceivePlain()
{
    const bool utf16 = options.encoding == seUtf16;
    QStringList records;
    QString line;
    const QString awaited = QStringLiteral("the host's answer");
    for (;;) {
        char low = 0;
        char high = 0;
        if (!connection->ReadByte(low, In(options.receiverMs), awaited)
            || (utf16 && !connection->ReadByte(high, In(options.receiverMs), awaited))) {
            // Tells a silent host from one that stopped in the middle of its answer.
            if (records.isEmpty() && line.isEmpty()) {
                throw ESimError(soTimeout,
                                QStringLiteral("no answer from the host within %1 ms").arg(options.receiverMs));
            }
            throw ESimError(soTimeout,
                            QStringLiteral("the host's answer stopped for %1 ms before its terminator "
                                           "record (L)")
                                .arg(options.receiverMs));
        }
        const QChar unit(char16_t(uchar(low) | (utf16 ? uchar(high) << 8 : 0)));
        if (unit != QChar(kCR) && unit != QChar(kLF)) {
            line += unit;
            continue;
        }
        // CR and LF each end a line, so a CR LF pair gives an empty second line, skipped here. An
        // LF left unread after the L record of one answer is skipped the same way in the next.
        if (line.isEmpty()) {
            continue;
        }
        if (options.transcript) {
            options.transcript(QStringLiteral("<-- ") + Shown(line + unit));
        }
        // A host that frames its lines anyway: the frame characters are no text.
        if (const qsizetype etx = line.indexOf(QChar(kETX)); etx >= 0) {
            // Cuts ETX and what follows it, such as checksum digits. If the host puts CR before
            // ETX, these form a line of their own, which becomes empty and is dropped below.
            line.truncate(etx);
        }
        line.remove(QChar(kSTX));
        const QString record = TextOf(line);
        line.clear();
        if (TString::Trim(QStringView(record)).isEmpty()) {
            continue;
        }
        records.append(record);
        if (GetRecordType(record) == u'L') {
            return records;
        }
    }
}
