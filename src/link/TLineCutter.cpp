#include "TLineCutter.h"

#include <algorithm>
#include <utility>

#include "astm/AstmRecords.h"
#include "link/TClient.h"
#include "link/TLinkTypes.h"
#include "link/TUnitScan.h"
#include "util/TString.h"
#include "util/TTextCodec.h"

namespace {

const QString kIncompleteLine = QStringLiteral("*** Linha incompleta no pacote. Aguardando o restante...");

// Whether CleanLine(pText), trimmed, would be non-empty: every character that
// CleanLine deletes is a control character, so it is enough to find one above
// U+0020 before the first ETX. Cheap on a long unfinished line.
bool HasContent(QStringView pText)
{
    for (const QChar c : pText) {
        if (c == ETX) {
            return false;
        }
        if (c.unicode() > 0x20) {
            return true;
        }
    }
    return false;
}

// The characters CleanLine deletes from a line; all of them are below U+0016.
bool IsDeletedFromLine(char16_t pUnit)
{
    return pUnit == u'\x02' || pUnit == u'\x04' || pUnit == u'\x05' || pUnit == u'\x06' || pUnit == u'\x15';
}

bool IsRecordLetter(QChar pChar)
{
    switch (pChar.unicode()) {
    case u'C':
    case u'H':
    case u'L':
    case u'M':
    case u'O':
    case u'P':
    case u'Q':
    case u'R':
        return true;
    default:
        return false;
    }
}

}  // namespace

QString TLineCutter::CleanLine(QStringView pLine, bool* pAscii)
{
    QString line;
    bool ascii = true;
    CutLine(pLine, 0, line, ascii, false);
    if (pAscii != nullptr) {
        *pAscii = ascii;
    }
    return line;
}

qsizetype TLineCutter::CutLine(QStringView pUnits, qsizetype pFrom, QString& pLine, bool& pAscii, bool pAtCR)
{
    // One pass up to the first ETX; the text between deleted characters is
    // taken a span at a time, and a line without any is taken whole. CR is
    // below 0x16 too: the same pass finds the line's end.
    const char16_t* units = pUnits.utf16();
    bool ascii = true;
    QString line;
    qsizetype start = pFrom;
    qsizetype end = pFrom;
    qsizetype textEnd = -1;
    for (;; ++end) {
        end = ascii ? TUnitScan::FindOutside(pUnits, end, 0x16, 0x80) : TUnitScan::FindBelow(pUnits, end, 0x16);
        if (end == pUnits.size()) {
            break;
        }
        const char16_t unit = units[end];
        if (unit >= 0x80) {
            ascii = false;
            continue;
        }
        if (unit == u'\r' && pAtCR) {
            break;
        }
        if (unit == u'\x03') {
            textEnd = end;
            if (pAtCR) {
                end = pUnits.indexOf(CR, end);
                if (end < 0) {
                    end = pUnits.size();
                }
            }
            break;
        }
        if (IsDeletedFromLine(unit)) {
            line.append(pUnits.sliced(start, end - start));
            start = end + 1;
        }
    }
    if (textEnd < 0) {
        textEnd = end;
    }
    pAscii = ascii;
    if (start == pFrom) {
        pLine = pUnits.sliced(pFrom, textEnd - pFrom).toString();
    } else {
        line.append(pUnits.sliced(start, textEnd - start));
        pLine = std::move(line);
    }
    return end;
}

bool TLineCutter::IsValidASTMPrefix(QStringView pTrimmed)
{
    const QStringView t = pTrimmed;
    if (t.size() < 2) {
        return false;
    }
    if (IsFrameDigit(t.at(0))) {
        return t.size() >= 3 && IsRecordLetter(t.at(1)) && t.at(2) == u'|';
    }
    return IsRecordLetter(t.at(0)) && t.at(1) == u'|';
}

bool TLineCutter::AcceptLine(TClient& client, int pEncoding, QString pLine, bool pAscii)
{
    const QStringView trimmed = TString::Trim(QStringView(pLine));
    if (trimmed.isEmpty()) {
        return false;
    }
    // The line's units are decoded only now that it is whole, so a character
    // cut by a chunk or by an intermediate frame arrives whole. The line is
    // moved, not shared, on its way to the buffer: every line of a long
    // message passes here.
    if (pEncoding == TTextCodec::ecUtf16 || pAscii) {
        if (IsValidASTMPrefix(trimmed)) {
            client.inputBuffer.append(std::move(pLine));
            return true;
        }
        client.DoLog(QStringLiteral("*** [AVISO] Linha sem prefixo ASTM ignorada: %1").arg(pLine));
        TConnectionCounters::Add(client.counters->droppedLines);
        return false;
    }
    QString line = client.receive.decoder.DecodeUnits(pEncoding, pLine, true);
    if (IsValidASTMPrefix(TString::Trim(QStringView(line)))) {
        client.inputBuffer.append(std::move(line));
        return true;
    }
    client.DoLog(QStringLiteral("*** [AVISO] Linha sem prefixo ASTM ignorada: %1").arg(line));
    TConnectionCounters::Add(client.counters->droppedLines);
    return false;
}

bool TLineCutter::SkipDroppedUnits(TClient& client, QStringView& pMessage, bool& pReportEmpty)
{
    const qsizetype cr = pMessage.indexOf(CR);
    if (cr < 0) {
        discardedUnits += pMessage.size();
        return false;
    }
    EndDiscardedLine(client, cr);
    pMessage = pMessage.sliced(cr + 1);
    if (pMessage.isEmpty()) {
        return false;
    }
    // What closed the dropped line (its frame's LF) is no data gone missing.
    pReportEmpty = false;
    return true;
}

void TLineCutter::ProcessReceivedLines(TClient& client, int pEncoding, QStringView pReceivedMessage, bool pReportEmpty)
{
    QStringView message = pReceivedMessage;
    if (discardingLine && !SkipDroppedUnits(client, message, pReportEmpty)) {
        return;
    }
    const qsizetype lastCR = message.lastIndexOf(CR);
    if (lastCR < 0 && !client.partialLine.isEmpty()) {
        ExtendPartialLine(client, pEncoding, message);
        return;
    }
    // The data is the kept line followed by the message; only its first line
    // is ever joined, the others are cut where they lie.
    QString kept = std::exchange(client.partialLine, QString());

    // Every unfinished line waits for its CR, the terminator record of direct
    // transmission too: bytes of a serial line may come one by one, and "L|"
    // taken at once would cut the record. An analyzer that never ends its
    // terminator with CR is served when the line goes quiet (the connection
    // handler's timers). Without a CR the kept line is empty (see above): the
    // tail is the message.
    const qsizetype tailStart = lastCR + 1;
    if (HasContent(message.sliced(tailStart))) {
        client.partialLine = message.sliced(tailStart).toString();
        message.truncate(tailStart);
        BoundPartialLine(client, pEncoding);
    }
    if (kept.isEmpty() && message.isEmpty()) {
        if (!discardingLine) {
            client.DoLog(kIncompleteLine);
        }
        return;
    }

    // The line kept at the end of a transmission holds the rest of the frames
    // (FlushPartialLine), CRs too: then the data is joined whole.
    QString whole;
    if (kept.contains(CR)) {
        whole = kept + message.toString();
        message = whole;
        kept.clear();
    }
    const TCut cut = CutLines(client, pEncoding, kept, message);
    // The closing CR LF of a frame, handed on alone, is no data that went missing.
    // A dropped line was reported on its own, and is not shown again.
    if (cut.taken == 0 && pReportEmpty && !cut.dropped) {
        client.DoLog(QStringLiteral("*** [AVISO] Nenhuma linha válida em: %1")
                         .arg(client.receive.decoder.DecodeUnits(pEncoding, kept + message.toString(), false)));
    }
}

void TLineCutter::ExtendPartialLine(TClient& client, int pEncoding, QStringView pUnits)
{
    // The kept line goes on: the units are appended to it, never the whole
    // line copied again (a long record may come a byte at a time).
    client.partialLine += pUnits;
    BoundPartialLine(client, pEncoding);
    if (!discardingLine) {
        client.DoLog(kIncompleteLine);
    }
}

TLineCutter::TCut TLineCutter::CutLines(TClient& client, int pEncoding, const QString& pKept, QStringView pMessage)
{
    // The pieces between CRs; a CR at the very end leaves a last, empty one.
    TCut cut;
    // The first piece, when a kept line begins it; the message then holds a CR.
    QString joined;
    qsizetype start = 0;
    if (!pKept.isEmpty()) {
        const qsizetype cr = pMessage.indexOf(CR);
        joined.reserve(pKept.size() + cr);
        joined.append(pKept);
        joined.append(pMessage.first(cr));
        start = cr;
    }
    for (;;) {
        const QStringView units = joined.isNull() ? pMessage : QStringView(joined);
        const qsizetype from = joined.isNull() ? start : 0;
        QString line;
        bool ascii = false;
        qsizetype end = CutLine(units, from, line, ascii, true);
        if (end - from > kMaxLineUnits) {
            // A line that came whole is held to the same length as one kept
            // while its CR is due, whatever chunks it came in.
            const QStringView piece = units.sliced(from, end - from);
            LogDroppedLine(client, pEncoding, piece);
            LogEndOfDroppedLine(client, piece.size());
            cut.dropped = true;
        } else if (AcceptLine(client, pEncoding, std::move(line), ascii)) {
            ++cut.taken;
        }
        if (!joined.isNull()) {
            joined = QString();
            end = start;
        }
        if (end == pMessage.size()) {
            return cut;
        }
        start = end + 1;
    }
}

void TLineCutter::HandOnLines(TClient& client, int pEncoding, const TInboundFramer::TOutput& pOutput, bool pReportEmpty)
{
    if (pOutput.recordDroppedAt < 0) {
        ProcessReceivedLines(client, pEncoding, pOutput.lineUnits, pReportEmpty);
        return;
    }
    const QStringView before = QStringView(pOutput.lineUnits).first(pOutput.recordDroppedAt);
    if (!before.isEmpty()) {
        ProcessReceivedLines(client, pEncoding, before, pReportEmpty);
    }
    DropOpenRecord(client, pEncoding);
    const QStringView after = QStringView(pOutput.lineUnits).sliced(pOutput.recordDroppedAt);
    if (!after.isEmpty()) {
        ProcessReceivedLines(client, pEncoding, after, false);
    }
}

void TLineCutter::DropOpenRecord(TClient& client, int pEncoding)
{
    if (discardingLine) {
        return;
    }
    // Nothing kept yet: the frame that was dropped began the line, and its own
    // warning tells it.
    if (!client.partialLine.isEmpty()) {
        LogDroppedLine(client, pEncoding, client.partialLine);
    }
    discardingLine = true;
    discardedUnits = client.partialLine.size();
    client.partialLine = QString();
}

void TLineCutter::BoundPartialLine(TClient& client, int pEncoding)
{
    if (client.partialLine.size() > kMaxLineUnits) {
        DropOpenRecord(client, pEncoding);
    }
}

void TLineCutter::LogDroppedLine(TClient& client, int pEncoding, QStringView pStart)
{
    QStringView start = pStart.first(std::min<qsizetype>(pStart.size(), 80));
    // A UTF-8 character cut by the 80 units would show the whole start as ISO-8859-1.
    if (pEncoding == TTextCodec::ecUtf8) {
        start.chop(TTextCodec::IncompleteUtf8Tail(start.toLatin1()));
    }
    TConnectionCounters::Add(client.counters->droppedLines);
    client.DoLog(QStringLiteral("*** [AVISO] Linha com mais de %1 caracteres descartada. Início: %2")
                     .arg(kMaxLineUnits)
                     .arg(client.receive.decoder.DecodeUnits(pEncoding, start, false)));
}

void TLineCutter::LogEndOfDroppedLine(TClient& client, qsizetype pUnits)
{
    client.DoLog(QStringLiteral("*** [AVISO] Fim da linha descartada: %1 caracteres ignorados.").arg(pUnits));
}

void TLineCutter::EndDiscardedLine(TClient& client, qsizetype pUnits)
{
    if (discardedUnits + pUnits > 0) {
        LogEndOfDroppedLine(client, discardedUnits + pUnits);
    }
    discardingLine = false;
    discardedUnits = 0;
}

void TLineCutter::EndOfConnection(TClient& client)
{
    if (discardingLine) {
        EndDiscardedLine(client, 0);
    }
}

void TLineCutter::ForgetOpenRecord(TClient& client, int pEncoding)
{
    TConnectionCounters::Add(client.counters->droppedLines);
    client.DoLog(QStringLiteral("*** [AVISO] Quadro intermediário sem continuação: %1")
                     .arg(client.receive.decoder.DecodeUnits(pEncoding, client.partialLine, false)));
    client.receive.framer.ForgetOpenRecord();
}

void TLineCutter::FlushPartialLine(TClient& client, int pEncoding)
{
    TInboundFramer::TOutput output;
    client.receive.framer.CloseOpenFrame(output, client.DoLog);
    // Closing a frame hands on nothing in front of where its record was dropped.
    if (output.recordDroppedAt >= 0) {
        DropOpenRecord(client, pEncoding);
    }
    if (discardingLine) {
        // The end of the transmission ends a dropped line as its CR would.
        const qsizetype cr = output.lineUnits.indexOf(CR);
        const qsizetype dropped = cr < 0 ? output.lineUnits.size() : cr;
        EndDiscardedLine(client, dropped);
        output.lineUnits.remove(0, cr < 0 ? dropped : cr + 1);
    }
    client.partialLine += output.lineUnits;
    if (client.receive.framer.RecordOpen()) {
        ForgetOpenRecord(client, pEncoding);
    }
    DropIncompleteCharacter(client, pEncoding);
    if (!client.partialLine.isEmpty()) {
        ProcessReceivedLines(client, pEncoding, QString(CR), true);
    }
}

void TLineCutter::DropIncompleteCharacter(TClient& client, int pEncoding)
{
    TLinkDecoder& decoder = client.receive.decoder;
    if (pEncoding == TTextCodec::ecUtf8) {
        const QByteArray bytes = client.partialLine.toLatin1();
        if (const int tail = TTextCodec::IncompleteUtf8Tail(bytes); tail > 0) {
            decoder.LogEncodingWarning(QStringLiteral("incomplete character %1 at end of transmission, discarded")
                                           .arg(TLinkDecoder::Hex(bytes.right(tail))));
            client.partialLine.chop(tail);
        }
    } else if (pEncoding == TTextCodec::ecUtf16) {
        decoder.DiscardCarriedUnitByte(QStringLiteral(" at end of transmission"));
    }
}

bool TLineCutter::IsUnterminatedTerminator(const TClient& client)
{
    // The record type stands in the first visible units: the line is looked at
    // from there on, a few units of it, however long it has grown.
    const QStringView line = client.partialLine;
    qsizetype first = 0;
    while (first < line.size() && line.at(first).unicode() <= 0x20 && line.at(first) != ETX) {
        ++first;
    }
    if (first == line.size()) {
        return false;
    }
    return GetRecordType(CleanLine(line.sliced(first, std::min<qsizetype>(line.size() - first, 64)))) == u'L';
}
