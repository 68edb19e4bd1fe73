#include "TLinkDecoder.h"

#include <algorithm>
#include <utility>

#include "link/TConnectionCounters.h"
#include "link/TUnitScan.h"
#include "util/TTextCodec.h"

TLinkDecoder::TLinkDecoder(TLogFunction pDoLog)
    : DoLog(std::move(pDoLog))
{}

bool TLinkDecoder::IsControlByte(char pByte)
{
    return pByte == '\x04' || pByte == '\x05' || pByte == '\x06' || pByte == '\x15';
}

bool TLinkDecoder::IsControlBytes(const QByteArray& pBytes)
{
    return !pBytes.isEmpty() && std::all_of(pBytes.begin(), pBytes.end(), IsControlByte);
}

int TLinkDecoder::Utf8SequenceLength(unsigned char pLead)
{
    if (pLead >= 0xC2 && pLead <= 0xDF) {
        return 2;
    }
    if (pLead >= 0xE0 && pLead <= 0xEF) {
        return 3;
    }
    if (pLead >= 0xF0 && pLead <= 0xF4) {
        return 4;
    }
    return 1;
}

bool TLinkDecoder::CompletesCarry(const QByteArray& pCarried, const QByteArray& pChunk)
{
    const int needed = Utf8SequenceLength(static_cast<unsigned char>(pCarried.at(0))) - int(pCarried.size());
    if (needed <= 0 || pChunk.size() < needed) {
        return false;
    }
    for (int i = 0; i < needed; ++i) {
        if ((static_cast<unsigned char>(pChunk.at(i)) & 0xC0) != 0x80) {
            return false;
        }
    }
    return true;
}

QString TLinkDecoder::Hex(const QByteArray& pBytes)
{
    return QString::fromLatin1(pBytes.toHex(' '));
}

bool TLinkDecoder::AllAscii(QStringView pUnits)
{
    return TUnitScan::AllBelow(pUnits, 0x80);
}

void TLinkDecoder::LogEncodingWarning(const QString& pError)
{
    if (counters) {
        TConnectionCounters::Add(counters->encodingWarnings);
    }
    DoLog(QStringLiteral("[AVISO] Dados fora do encoding configurado (%1); lidos como ISO-8859-1.").arg(pError));
}

void TLinkDecoder::Discard(QByteArray& pCarried, const QString& pWhen)
{
    if (!pCarried.isEmpty()) {
        LogEncodingWarning(
            QStringLiteral("incomplete character %1%2, discarded").arg(Hex(std::exchange(pCarried, {})), pWhen));
    }
}

void TLinkDecoder::DiscardCarried(const QString& pWhen)
{
    Discard(carriedBytes, pWhen);
    Discard(carriedUnitByte, pWhen);
}

void TLinkDecoder::DiscardUncutChunk(const QString& pDisplayError)
{
    if (!pDisplayError.isEmpty()) {
        LogEncodingWarning(pDisplayError);
    }
    DiscardCarried(QString());
}

void TLinkDecoder::DiscardCarriedUnitByte(const QString& pWhen)
{
    Discard(carriedUnitByte, pWhen);
}

QString TLinkDecoder::UnitsOf(int pEncoding, const QByteArray& pData, TRole pRole, TTransmissionMode pMode)
{
    if (pEncoding != TTextCodec::ecUtf16) {
        carriedUnitByte.clear();
        return QString::fromLatin1(pData);
    }
    // Under UTF-16 the analyzer still writes ENQ, ACK, NAK and EOT as one byte
    // each, and two of them may arrive together (EOT ENQ): a chunk made only of
    // those bytes is those characters, never UTF-16 text.
    if (IsControlBytes(pData)) {
        DiscardCarriedUnitByte(pData.startsWith('\x04') ? QStringLiteral(" at end of transmission") : QString());
        return QString::fromLatin1(pData);
    }
    return Utf16UnitsOf(pData, pRole, pMode);
}

QString TLinkDecoder::Utf16UnitsOf(const QByteArray& pData, TRole pRole, TTransmissionMode pMode)
{
    QString units;
    QByteArray bytes = pData;
    if (!carriedUnitByte.isEmpty()) {
        bytes.prepend(std::exchange(carriedUnitByte, {}));
    } else if (bytes.size() % 2 == 1 && IsControlByte(bytes.at(0)) && pRole != SlaveRole
               && pMode != tmDirectTransmission) {
        // ENQ, one byte, and the UTF-16 text that follows it in the same chunk.
        units += QChar(char16_t(static_cast<unsigned char>(bytes.at(0))));
        bytes.remove(0, 1);
    }
    // The analyzer's EOT (or EOT ENQ) may come in the same chunk as the end of
    // its last frame, whose closing LF may itself have been cut in two by a
    // serial bridge: single control bytes right after a whole LF unit are
    // those controls, not the first half of a character.
    if (pMode == tmUseFlowControl) {
        qsizetype controls = 0;
        while (controls < bytes.size() && IsControlByte(bytes.at(bytes.size() - 1 - controls))) {
            ++controls;
        }
        const qsizetype text = bytes.size() - controls;
        if (controls > 0 && text >= 2 && text % 2 == 0 && bytes.at(text - 2) == '\n' && bytes.at(text - 1) == '\0') {
            return units + TTextCodec::DecodeUtf16LE(QByteArrayView(bytes).first(text))
                   + QString::fromLatin1(QByteArrayView(bytes).sliced(text));
        }
    }
    if (bytes.size() % 2 == 1) {
        carriedUnitByte = bytes.right(1);
        bytes.chop(1);
    }
    return units + TTextCodec::DecodeUtf16LE(bytes);
}

QString
TLinkDecoder::DisplayChunk(int pEncoding, const QString& pUnits, bool pAscii, const QByteArray& pData, QString& pError)
{
    if (pEncoding == TTextCodec::ecUtf16) {
        return ShownPart(pUnits);
    }
    if (pAscii) {
        // ASCII bytes read the same in every other encoding, and complete no
        // character begun by the last chunk.
        carriedBytes.clear();
        return ShownPart(pUnits);
    }
    QString text = DecodeReceivedData(pEncoding, pData, pError);
    text.remove(NUL);
    return ShownPart(text);
}

QString TLinkDecoder::ShownPart(const QString& pText)
{
    // The log keeps a bounded history: a peer that sends megabytes without a
    // pause would otherwise push every older line out of it.
    if (pText.size() <= kMaxShownChars) {
        return pText;
    }
    qsizetype shown = kMaxShownChars;
    if (pText.at(shown - 1).isHighSurrogate() && pText.at(shown).isLowSurrogate()) {
        --shown;
    }
    return pText.left(shown) + QStringLiteral(u"… (%1 caracteres não mostrados)").arg(pText.size() - shown);
}

QString TLinkDecoder::DecodeUnits(int pEncoding, QStringView pUnits, bool pWarn)
{
    // Every encoding of the setting but UTF-16 reads bytes below 0x80 as ASCII.
    if (pEncoding == TTextCodec::ecUtf16 || AllAscii(pUnits)) {
        return pUnits.toString();
    }
    const QByteArray bytes = pUnits.toLatin1();
    QString text;
    QString error;
    if (TTextCodec::DecodeBySetting(pEncoding, bytes, text, error)) {
        return text;
    }
    if (pWarn) {
        LogEncodingWarning(error);
    }
    return TTextCodec::DecodeLatin1(bytes);
}

QString TLinkDecoder::DecodeReceivedData(int pEncoding, const QByteArray& pData, QString& pError)
{
    QByteArray bytes = pData;
    if (!carriedBytes.isEmpty()) {
        // A character begun by the last chunk and not completed by this one is
        // left out of the log line; its line still holds it.
        const QByteArray carried = std::exchange(carriedBytes, QByteArray());
        if (pEncoding == TTextCodec::ecUtf8 && CompletesCarry(carried, pData)) {
            bytes.prepend(carried);
        }
    }
    if (pEncoding == TTextCodec::ecUtf8) {
        if (const int tail = TTextCodec::IncompleteUtf8Tail(bytes); tail > 0) {
            carriedBytes = bytes.right(tail);
            bytes.chop(tail);
        }
    }
    QString text;
    if (TTextCodec::DecodeBySetting(pEncoding, bytes, text, pError)) {
        return text;
    }
    return TTextCodec::DecodeLatin1(bytes);
}
