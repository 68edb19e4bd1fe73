#include "TInboundFramer.h"

#include "astm/AstmRecords.h"
#include "link/TConnectionCounters.h"
#include "link/TLinkTypes.h"
#include "link/TUnitScan.h"

namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

int FrameNumber(QStringView pText)
{
    if (pText.isEmpty() || !IsFrameDigit(pText.front())) {
        return -1;
    }
    return pText.front().unicode() - u'0';
}

// The number a frame's text begins with, for a log line.
QString ShownNumber(QStringView pText)
{
    return pText.isEmpty() ? QStringLiteral("nenhum") : QString(pText.front());
}

void CountChecksumWarning(TConnectionCounters* pCounters)
{
    if (pCounters) {
        TConnectionCounters::Add(pCounters->checksumWarnings);
    }
}

}  // namespace

void TInboundFramer::StartTransmission()
{
    lastNumber = 0;
    lastFrame.clear();
    lastInCall = {};
    acceptedInTransmission = false;
    refusedFrame.clear();
    takeBackable = false;
}

QStringView TInboundFramer::OpenFrame(QStringView pUnits) const
{
    return inCallStart >= 0 ? pUnits.sliced(inCallStart, inCallEnd - inCallStart) : QStringView(frame);
}

QStringView TInboundFramer::LastFrame() const
{
    return lastInCall.isNull() ? QStringView(lastFrame) : lastInCall;
}

void TInboundFramer::BeginFrame(qsizetype pAt)
{
    state = TState::Text;
    frame.resize(0);
    inCallStart = pAt;
    inCallEnd = pAt;
}

qsizetype TInboundFramer::Feed(
    QStringView pUnits, TOutput& pOutput, const TShowFunction& pShow, const TLogFunction& pLog, TFeedMode pMode)
{
    mode = pMode;
    stop = false;
    takeBackable = false;
    // Nearly every unit fed is handed on: the output grows once, not by
    // doubling. A step takes one frame of what it is given, not all of it.
    if (!mode.oneFrame) {
        pOutput.lineUnits.reserve(pOutput.lineUnits.size() + pUnits.size() + 1);
    }
    qsizetype at = 0;
    while (at < pUnits.size() && !stop) {
        switch (state) {
        case TState::Outside:
            // A frame, or the end of the transmission, that follows other
            // units is a step of its own.
            if (mode.oneFrame && at > 0 && (pUnits.at(at) == STX || pUnits.at(at) == EOT)) {
                stop = true;
                break;
            }
            at = FeedOutside(pUnits, at, pOutput);
            break;
        case TState::Text:
            at = FeedText(pUnits, at, pOutput, pShow, pLog);
            break;
        case TState::Checksum:
            pOutput.frameData = true;
            checksum[checksumSize++] = pUnits.at(at).unicode();
            ++at;
            if (checksumSize == 2) {
                CompleteFrame(pOutput, pShow, pLog, OpenFrame(pUnits));
            }
            break;
        }
    }
    // The units fed go away: what of them is still needed is copied.
    if (!lastInCall.isNull()) {
        lastFrame.resize(0);
        lastFrame.append(lastInCall);
        lastInCall = {};
    }
    if (inCallStart >= 0) {
        frame.resize(0);
        frame.append(OpenFrame(pUnits));
        inCallStart = inCallEnd = -1;
    }
    return at;
}

qsizetype TInboundFramer::OpenRecords() const
{
    if (state == TState::Outside) {
        return 0;
    }
    const QStringView text = state == TState::Checksum ? QStringView(frame).chopped(1) : QStringView(frame);
    return text.count(CR) + (text.endsWith(CR) ? 0 : 1);
}

qsizetype TInboundFramer::TakeTrailer(QStringView pUnits)
{
    qsizetype at = 0;
    while (at < pUnits.size() && trailer != TTrailer::None) {
        const QChar unit = pUnits.at(at);
        if (trailer == TTrailer::ExpectCR && unit == CR) {
            trailer = TTrailer::ExpectLF;
            ++at;
        } else if (unit == LF) {
            trailer = TTrailer::None;
            ++at;
        } else {
            // The frame ended without its CR LF.
            trailer = TTrailer::None;
        }
    }
    return at;
}

void TInboundFramer::TakeBackLastFrame()
{
    if (!takeBackable) {
        return;
    }
    takeBackable = false;
    lastNumber = beforeLast.lastNumber;
    lastFrame = std::move(beforeLast.lastFrame);
    lastInCall = {};
    recordOpen = beforeLast.recordOpen;
    acceptedInTransmission = beforeLast.acceptedInTransmission;
    // A frame taken as the analyzer counts is so again when it comes again.
    refusedFrame = std::move(beforeLast.refusedFrame);
    ownChecksums = beforeLast.ownChecksums;
    ownNumbers = beforeLast.ownNumbers;
}

qsizetype TInboundFramer::FeedOutside(QStringView pUnits, qsizetype pAt, TOutput& pOutput)
{
    qsizetype at = pAt;
    const QChar unit = pUnits.at(at);
    // The CR LF that closes a frame belongs to it, whatever follows it: it is
    // never text of the next record (the frame's end already ended its
    // record).
    if ((trailer == TTrailer::ExpectCR && (unit == CR || unit == LF))
        || (trailer == TTrailer::ExpectLF && unit == LF)) {
        return at + TakeTrailer(pUnits.sliced(at));
    }
    trailer = TTrailer::None;
    if (unit == STX) {
        ++at;
        BeginFrame(at);
        pOutput.frameData = true;
        return at;
    }
    qsizetype end = pUnits.indexOf(STX, at);
    if (end < 0) {
        end = pUnits.size();
    }
    if (mode.oneFrame) {
        const qsizetype eot = pUnits.indexOf(EOT, at + 1);
        if (eot >= 0 && eot < end) {
            end = eot;
        }
    }
    pOutput.lineUnits += pUnits.sliced(at, end - at);
    pOutput.plainData = true;
    return end;
}

qsizetype TInboundFramer::FeedText(
    QStringView pUnits, qsizetype pAt, TOutput& pOutput, const TShowFunction& pShow, const TLogFunction& pLog)
{
    pOutput.frameData = true;
    if (pUnits.at(pAt) == STX) {
        // A frame without an end, followed by the next one.
        CloseFrame(pOutput, pLog, OpenFrame(pUnits));
        BeginFrame(pAt + 1);
        return pAt + 1;
    }
    // ETX, ETB and STX are all below U+0018.
    qsizetype end = pAt;
    for (;; ++end) {
        end = TUnitScan::FindBelow(pUnits, end, 0x18);
        if (end == pUnits.size() || pUnits.at(end) == ETX || pUnits.at(end) == ETB || pUnits.at(end) == STX) {
            break;
        }
    }
    if (end < pUnits.size() && pUnits.at(end) != STX) {
        ++end;  // the ETX or ETB belongs to the frame
        state = TState::Checksum;
        checksumSize = 0;
    }
    const QStringView slice = pUnits.sliced(pAt, end - pAt);
    if (droppedUnits > 0) {
        const QStringView text = state == TState::Checksum ? slice.chopped(1) : slice;
        droppedUnits += text.size();
        if (!text.isEmpty()) {
            lastDropped = text.back();
        }
        if (state == TState::Checksum) {
            frame += slice.back();  // the ETX or ETB
        }
        return end;
    }
    // A frame that lies in these units is looked at where it lies; only one
    // begun by an earlier call is gathered in frame.
    if (inCallStart >= 0) {
        inCallEnd = end;
    } else {
        frame += slice;
    }
    BoundOpenFrame(pUnits, pShow, pLog);
    return end;
}

void TInboundFramer::BoundOpenFrame(QStringView pUnits, const TShowFunction& pShow, const TLogFunction& pLog)
{
    const QStringView units = OpenFrame(pUnits);
    const qsizetype text = units.size() - (state == TState::Checksum ? 1 : 0);
    if (text <= kMaxFrameUnits) {
        return;
    }
    // Only the frame's number (and its end, when it came) is kept of it, for
    // the sequence.
    pLog(QStringLiteral("*** [AVISO] Quadro com mais de %1 caracteres descartado. Início: %2")
             .arg(kMaxFrameUnits)
             .arg(pShow(units.first(80))));
    droppedUnits = text;
    lastDropped = units.at(text - 1);
    QString kept = units.first(1).toString();
    kept.append(units.sliced(text));
    frame = std::move(kept);
    inCallStart = inCallEnd = -1;
}

void TInboundFramer::EndDroppedFrame(TOutput& pOutput, const TLogFunction& pLog, QChar pEnd)
{
    pLog(QStringLiteral("*** [AVISO] Fim do quadro descartado: %1 caracteres ignorados.").arg(droppedUnits));
    droppedUnits = 0;
    const int number = FrameNumber(frame);
    lastNumber = number >= 0 ? number : (lastNumber + 1) % 8;
    lastFrame.clear();
    lastInCall = {};
    frame = QString();
    // The record the frame belonged to is dropped whole: the part that earlier
    // intermediate frames brought, and the rest up to its CR when the frame
    // did not end it (ETB, or no end at all, after text that did not end in
    // CR). A frame that ended its record, and began it, leaves nothing behind.
    const bool endsRecord = pEnd == ETX || lastDropped == CR;
    if (recordOpen || !endsRecord) {
        pOutput.recordDroppedAt = pOutput.lineUnits.size();
        if (endsRecord) {
            pOutput.lineUnits += CR;
        }
    }
    recordOpen = pEnd == ETB && !endsRecord;
}

void TInboundFramer::CompleteFrame(TOutput& pOutput,
                                   const TShowFunction& pShow,
                                   const TLogFunction& pLog,
                                   QStringView pFrame)
{
    state = TState::Outside;
    trailer = TTrailer::ExpectCR;
    ++pOutput.completedFrames;
    stop = mode.oneFrame;
    const bool inCall = inCallStart >= 0;
    inCallStart = inCallEnd = -1;
    if (droppedUnits > 0) {
        EndDroppedFrame(pOutput, pLog, pFrame.back());
        return;
    }
    const QChar end = pFrame.back();
    const QStringView text = pFrame.chopped(1);
    const int number = FrameNumber(text);
    const QStringView received(checksum, checksumSize);
    auto shown = [&] { return STX + pShow(pFrame) + received.toString(); };

    // ASTM E1381: a sender that missed our acknowledgement sends the same frame
    // again, with the same number.
    const QStringView last = LastFrame();
    if (number >= 0 && number == lastNumber && !last.isEmpty() && pFrame == last) {
        pLog(QStringLiteral("*** Quadro repetido pelo equipamento, confirmado sem gravar de novo: %1").arg(shown()));
        refusedFrame.clear();
        return;
    }
    if (mode.oneFrame) {
        beforeLast = {
            lastNumber, last.toString(), recordOpen, acceptedInTransmission, refusedFrame, ownChecksums, ownNumbers};
        takeBackable = true;
    }
    const TVerdict verdict = mode.refuse ? RefuseFrame(pFrame, number, shown, pLog) : TVerdict::Take;
    if (verdict == TVerdict::Refuse) {
        takeBackable = false;
        pOutput.refused = true;
        return;
    }
    const int expected = (lastNumber + 1) % 8;
    // A frame taken as the analyzer counts was reported as such.
    if (verdict == TVerdict::Take && number != expected) {
        pLog(QStringLiteral("*** [AVISO] Número de quadro fora de sequência (esperado %1, recebido %2): %3")
                 .arg(QString::number(expected), ShownNumber(text), shown()));
    }
    if (QString computed; verdict == TVerdict::Take && !ChecksumMatches(pFrame, computed)) {
        CountChecksumWarning(counters);
        pLog(QStringLiteral("*** [AVISO] Checksum divergente (recebido %1, calculado %2): %3")
                 .arg(received.toString(), computed, shown()));
    }
    acceptedInTransmission = true;
    lastNumber = number >= 0 ? number : expected;
    if (inCall) {
        lastInCall = pFrame;
    } else {
        // The frame's units move to lastFrame (text still points into them),
        // and the next frame is read into the buffer lastFrame held.
        std::swap(lastFrame, frame);
        lastInCall = {};
    }

    // The number of a frame that continues a record is no text of it; one
    // that is not the expected number may be text of an analyzer that does
    // not number its frames, and stays.
    const bool continuation = recordOpen && number == expected;
    HandOnText(continuation ? text.sliced(1) : text, end, pOutput);
}

bool TInboundFramer::ChecksumMatches(QStringView pFrame, QString& pComputed) const
{
    // The sum of the units from the frame number through ETX or ETB; some
    // analyzers write the digits in lower case.
    const unsigned sum = TUnitScan::SumModulo256(pFrame);
    const char16_t computed[2] = {kHexDigits[(sum >> 4) & 0xF], kHexDigits[sum & 0xF]};
    pComputed = QStringView(computed, 2).toString();
    // Only a-f fold to the digits A-F: compared unit by unit, without case folding.
    auto sameDigit = [](QChar pReceived, char16_t pDigit) {
        return pReceived.unicode() == pDigit || (pDigit >= u'A' && pReceived.unicode() == pDigit + (u'a' - u'A'));
    };
    return checksumSize == 2 && sameDigit(checksum[0], computed[0]) && sameDigit(checksum[1], computed[1]);
}

bool TInboundFramer::NumberMatches(int pNumber) const
{
    return pNumber == (lastNumber + 1) % 8 || (acceptedInTransmission && pNumber == lastNumber);
}

TInboundFramer::TVerdict TInboundFramer::RefuseFrame(QStringView pFrame,
                                                     int pNumber,
                                                     const std::function<QString()>& pShown,
                                                     const TLogFunction& pLog)
{
    QString computed;
    const bool badChecksum = !ChecksumMatches(pFrame, computed) && !ownChecksums;
    const bool badNumber = !NumberMatches(pNumber) && !ownNumbers;
    if (!badChecksum && !badNumber) {
        refusedFrame.clear();
        return TVerdict::Take;
    }
    QString received = pFrame.toString();
    received.append(QStringView(checksum, checksumSize));
    if (received == refusedFrame) {
        // The same frame, byte for byte, with the same mismatch: no line
        // corrupts a frame twice the same way. The analyzer counts its own
        // way, and is taken as it counts for the rest of the connection.
        refusedFrame.clear();
        if (badChecksum) {
            ownChecksums = true;
            CountChecksumWarning(counters);
            pLog(QStringLiteral("*** [AVISO] Quadro repetido com o mesmo checksum divergente: o equipamento calcula "
                                "o checksum a seu modo; quadro aceito, e nesta conexão checksums divergentes passam a "
                                "ser apenas avisados: %1")
                     .arg(pShown()));
        }
        if (badNumber) {
            ownNumbers = true;
            pLog(QStringLiteral("*** [AVISO] Quadro repetido com o mesmo número fora de sequência: o equipamento "
                                "numera os quadros a seu modo; quadro aceito, e nesta conexão números fora de "
                                "sequência passam a ser apenas avisados: %1")
                     .arg(pShown()));
        }
        return TVerdict::TakeAsCounted;
    }
    refusedFrame = std::move(received);
    if (badNumber) {
        pLog(QStringLiteral("*** [AVISO] Número de quadro fora de sequência (esperado %1, recebido %2), quadro "
                            "recusado (NAK): %3")
                 .arg(QString::number((lastNumber + 1) % 8), ShownNumber(pFrame.chopped(1)), pShown()));
    }
    if (badChecksum) {
        CountChecksumWarning(counters);
        pLog(QStringLiteral("*** [AVISO] Checksum divergente (recebido %1, calculado %2), quadro recusado (NAK): %3")
                 .arg(QStringView(checksum, checksumSize).toString(), computed, pShown()));
    }
    return TVerdict::Refuse;
}

void TInboundFramer::CloseOpenFrame(TOutput& pOutput, const TLogFunction& pLog)
{
    CloseFrame(pOutput, pLog, frame);
}

void TInboundFramer::CloseFrame(TOutput& pOutput, const TLogFunction& pLog, QStringView pFrame)
{
    if (state == TState::Outside) {
        return;
    }
    const bool ended = state == TState::Checksum;
    state = TState::Outside;
    trailer = ended ? TTrailer::ExpectCR : TTrailer::None;
    inCallStart = inCallEnd = -1;
    if (droppedUnits > 0) {
        EndDroppedFrame(pOutput, pLog, ended ? pFrame.back() : QChar());
        return;
    }
    beforeLast = {
        lastNumber, LastFrame().toString(), recordOpen, acceptedInTransmission, refusedFrame, ownChecksums, ownNumbers};
    takeBackable = true;
    lastFrame.clear();
    lastInCall = {};
    QStringView text = pFrame;
    const QChar end = ended ? text.back() : QChar();
    if (ended) {
        text.chop(1);
    }
    const int number = FrameNumber(text);
    const int expected = (lastNumber + 1) % 8;
    if (number >= 0) {
        lastNumber = number;
    }
    if (!ended) {
        // No end: the text goes on as received, and the line it leaves open
        // waits for its CR like any other.
        pOutput.lineUnits += recordOpen && number == expected ? text.sliced(1) : text;
        recordOpen = false;
        return;
    }
    HandOnText(recordOpen && number == expected ? text.sliced(1) : text, end, pOutput);
}

void TInboundFramer::HandOnText(QStringView pText, QChar pEnd, TOutput& pOutput)
{
    pOutput.lineUnits += pText;
    if (pEnd == ETB) {
        // The record goes on in the next frame, unless this frame ended
        // exactly at the record's end: then the next frame begins a new one.
        if (!pText.isEmpty()) {
            recordOpen = !pText.endsWith(CR);
        }
        return;
    }
    // The frame's end is its last record's end.
    if (!pText.endsWith(CR)) {
        pOutput.lineUnits += CR;
    }
    recordOpen = false;
}
