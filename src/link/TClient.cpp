/*
 * Cuts received lines into messages, acts on each by its kind, and sends the answers back.
 * ProcessInputBuffer splits inputBuffer at the terminator records and runs ProcessMessage on each
 * piece, which moves it to mainBuffer, where it is classified and handed to query or result
 * processing. Answers gather in outputBuffer; StartTransmission opens with ENQ and each ACK then
 * fetches one more line, while SendResponseToAnalyzer sends without waiting when there is no flow
 * control. FinishTransmission closes both ways and starts the next entry of pendingSessions.
 * StoreCompletedResults is a second path that stores result messages before the end of the
 * transmission, borrowing mainBuffer while it runs.
 */
#include "TClient.h"

#include <algorithm>
#include <stdexcept>

#include "astm/AstmRecords.h"
#include "config/TConfigJson.h"
#include "link/TLinkConnection.h"
#include "util/TString.h"
#include "util/TTextCodec.h"

namespace {

// The line trimmed of blanks and control characters other than ACK and NAK,
// so that a line holding one of them alone can be told.
QStringView TrimKeepingAckNak(QStringView pLine)
{
    auto blank = [](QChar c) { return c.unicode() <= 0x20 && c != ACK && c != NAK; };
    qsizetype begin = 0;
    qsizetype end = pLine.size();
    while (begin < end && blank(pLine.at(begin))) {
        ++begin;
    }
    while (end > begin && blank(pLine.at(end - 1))) {
        --end;
    }
    return pLine.sliced(begin, end - begin);
}

}  // namespace

// Members are initialized in the order of their declaration, so DoLog, declared before receive, is
// already filled when receive is built from it.
TClient::TClient(TConfigJson& pConfig, TMyDB* pMyDB, std::mutex& pDBLock, TLogFunction pDoLog)
    : config(pConfig)
    , myDB(pMyDB)
    , dbLock(pDBLock)
    , DoLog(std::move(pDoLog))
    , lastActivityTime(QDateTime::currentDateTimeUtc())
    , receive(DoLog)
    , transmissionEncoding(pConfig.Snapshot()->tcpServer.encoding)
{
    // Placeholder counters with no peer, so that counting works before SetCounters is called with
    // the registry's.
    SetCounters(std::make_shared<TConnectionCounters>(QString(), quint16(0), TConnectionCounters::NowMs()));
}

TClient::~TClient() = default;

void TClient::SetCounters(std::shared_ptr<TConnectionCounters> pCounters)
{
    counters = std::move(pCounters);
    // The framer and the decoder hold plain pointers, so both must be redirected whenever counters
    // is replaced; the shared_ptr above is what keeps their target alive here.
    receive.framer.counters = counters.get();
    receive.decoder.counters = counters.get();
}

// Two uppercase hex digits of the sum modulo 256, STX left out. The text "A" gives 65 + 16 = 81,
// so "51". In UTF-16 whole code units are added, and the modulo leaves only their low bytes in
// effect.
QString TClient::CalculateChecksum(const QString& message) const
{
    unsigned sum = 16;  // CR and ETX after the text
    if (transmissionEncoding == TTextCodec::ecUtf16) {
        for (const QChar c : message) {
            sum += c.unicode();
        }
    } else {
        // The analyzer sums the bytes it receives, so sum what goes on the wire.
        for (const char b : TTextCodec::EncodeBySetting(transmissionEncoding, message)) {
            sum += static_cast<unsigned char>(b);
        }
    }
    return QStringLiteral("%1").arg(sum % 256, 2, 16, QLatin1Char('0')).toUpper();
}

QString TClient::Frame(const QString& pText) const
{
    return STX + pText + CR + ETX + CalculateChecksum(pText) + CRLF;
}

void TClient::WriteControl(QChar pControl)
{
    const char byte = char(pControl.unicode());
    context->Write(QByteArrayView(&byte, 1));
}

// Can run again on a buffer that is already prepared: framed groups are recognized by their
// leading STX and skipped, and a CR is added only where it is missing. Without the first check a
// transmission that restarts after yielding would frame its frames a second time.
void TClient::PrepareOutputBufferToSend()
{
    const auto values = config.Snapshot();
    // Frames prepared before yielding to the analyzer keep their checksum: the
    // whole transmission goes out in the encoding it was first prepared in.
    if (!transmissionPrepared) {
        transmissionEncoding = values->tcpServer.encoding;
        transmissionPrepared = true;
    }
    const bool singleFrame = values->analyzer.name == u"Meril";
    for (TMessageGroup& group : outputBuffer) {
        if (group.isEmpty() || group.first().startsWith(STX)) {
            continue;
        }
        if (singleFrame) {
            // The whole group becomes one frame with its records separated by CR, whatever the
            // delimiter mode; in the other branches each record stays a line of its own.
            const QString joined = group.join(CR);
            group = TMessageGroup{Frame(joined)};
        } else if (messageDelimiterMode == mdmSTXETX) {
            for (QString& line : group) {
                line = Frame(line);
            }
        } else {
            for (QString& line : group) {
                if (!line.endsWith(CR)) {
                    line += CR;
                }
            }
        }
    }
}

// Takes the next line out of the buffer; an empty string means that nothing is left, which
// SendNextMessageToAnalyzer treats as the end of the transmission.
QString TClient::GetNextMessageOnOutputBuffer()
{
    while (!outputBuffer.isEmpty()) {
        TMessageGroup& group = outputBuffer.first();
        if (group.isEmpty()) {
            outputBuffer.removeFirst();
            continue;
        }
        const QString line = group.takeFirst();
        // The group goes together with its last line, so HasResponse turns false as soon as that
        // line is taken. The reference group is not valid after the removal.
        if (group.isEmpty()) {
            outputBuffer.removeFirst();
        }
        // Frames a line that preparation did not, so that no bare record goes out in STX/ETX mode.
        if (messageDelimiterMode == mdmSTXETX && !line.startsWith(STX)) {
            return Frame(line);
        }
        return line;
    }
    return QString();
}

void TClient::SendNextMessageToAnalyzer()
{
    // With flow control one pass sends one line and returns, and the analyzer's ACK brings the
    // next call. Without it the loop runs until the buffer is empty.
    for (;;) {
        QString line = GetNextMessageOnOutputBuffer();
        if (line.isEmpty()) {
            FinishTransmission();
            return;
        }
        // Only unframed lines are changed: a frame needs the CR LF behind its checksum.
        if (!line.startsWith(STX)) {
            line.replace(CRLF, QString(CR));
        }
        lastMessageToResend = line;
        retransmissionCount = 0;
        DoLog(QStringLiteral("--> %1").arg(line));
        // The encoded bytes are kept because HandleNAK writes them again as they are, without
        // encoding the line anew.
        lastBytesToResend = TTextCodec::EncodeBySetting(transmissionEncoding, line);
        context->Write(lastBytesToResend);
        if (transmissionMode == tmUseFlowControl) {
            ArmReplyTimer();
            return;
        }
    }
}

void TClient::StartTransmission()
{
    if (role != NeutralRole) {
        return;
    }
    // The role must be set before ArmReplyTimer, which starts the timer only in MasterRole.
    role = MasterRole;
    PrepareOutputBufferToSend();
    // A NAK to this ENQ must not resend a frame of an earlier transmission.
    lastMessageToResend.clear();
    // Also makes FrameWrittenInTransmission false until the first frame goes out; during that time
    // an ENQ from the analyzer is taken as contention and we yield.
    lastBytesToResend.clear();
    retransmissionCount = 0;
    WriteControl(ENQ);
    ArmReplyTimer();
    DoLog(QStringLiteral("--> %1").arg(ENQ));
}

void TClient::ArmReplyTimer()
{
    if (transmissionMode == tmUseFlowControl && role == MasterRole) {
        replyDeadline = TClock::now() + std::chrono::milliseconds(timers.senderMs);
    }
}

void TClient::AbortTransmission(const QString& pReason)
{
    DoLog(pReason);
    retransmissionCount = 0;
    lastMessageToResend.clear();
    lastBytesToResend.clear();
    // The queue must be empty before FinishTransmission, which would otherwise start sending its
    // next entry.
    pendingSessions.clear();
    outputBuffer.clear();
    FinishTransmission();
}

void TClient::SendResponseToAnalyzer()
{
    if (outputBuffer.isEmpty()) {
        DoLog(QStringLiteral("TClient.SendResponseToAnalyzer() -> Nenhuma resposta encontrada para envio."));
        return;
    }
    PrepareOutputBufferToSend();
    role = MasterRole;
    SendNextMessageToAnalyzer();
}

void TClient::FinishTransmission()
{
    role = NeutralRole;
    replyDeadline = {};
    // The next preparation reads the encoding setting afresh.
    transmissionPrepared = false;
    if (transmissionMode == tmUseFlowControl) {
        WriteControl(EOT);
        DoLog(QStringLiteral("--> %1").arg(EOT));
        DoLog(QString());
        DoLog(QStringLiteral("*** final de transmissão."));
    }
    // One queued answer is taken at a time; the FinishTransmission that ends its transmission
    // takes the next. Without flow control this nests: SendResponseToAnalyzer sends everything and
    // comes back here before it returns.
    if (!pendingSessions.isEmpty()) {
        outputBuffer.append(pendingSessions.takeFirst());
        DoLog(QStringLiteral("Iniciando envio da proxima resposta da fila (multi-query)..."));
        context->Pause(2000);
        // An analyzer without flow control never answers ENQ: it gets the
        // queued response the way it got the first one.
        if (transmissionMode == tmUseFlowControl) {
            StartTransmission();
        } else {
            SendResponseToAnalyzer();
        }
    }
}

// Counts the NAKs in a row: the first three lead to a resend, the fourth aborts.
// SendNextMessageToAnalyzer sets the count back to zero for each new line, so every frame has its
// own three attempts.
void TClient::HandleNAK()
{
    ++retransmissionCount;
    try {
        if (retransmissionCount <= 3) {
            if (!lastMessageToResend.isEmpty()) {
                DoLog(QStringLiteral("*** Retransmitindo mensagem (tentativa %1/3): %2")
                          .arg(QString::number(retransmissionCount), lastMessageToResend));
                context->Pause(200);
                context->Write(lastBytesToResend);
                ArmReplyTimer();
            } else if (role == MasterRole) {
                // A NAK to our ENQ: the analyzer is busy; ASTM E1381 asks for a
                // new ENQ after at least 10 s.
                DoLog(QStringLiteral("*** Retransmitindo mensagem (tentativa %1/3): %2")
                          .arg(QString::number(retransmissionCount), QString(ENQ)));
                context->Pause(10000);
                WriteControl(ENQ);
                ArmReplyTimer();
            } else {
                DoLog(QStringLiteral("*** NAK recebido mas nenhuma mensagem anterior para retransmitir."));
                WriteControl(ACK);
            }
            // When the NAK came in as a received line, it is still in mainBuffer and would be
            // classified again with the next message.
            mainBuffer.clear();
        } else {
            DoLog(QStringLiteral("*** ERRO: NAK recebido %1 vezes. Abortando transmissão.").arg(retransmissionCount));
            retransmissionCount = 0;
            lastMessageToResend.clear();
            lastBytesToResend.clear();
            mainBuffer.clear();
            // As in AbortTransmission, the queue is emptied first so that FinishTransmission
            // starts nothing new.
            pendingSessions.clear();
            outputBuffer.clear();
            FinishTransmission();
        }
    } catch (const std::exception& e) {
        DoLog(QStringLiteral("[ERRO] TClient.HandleNAK(): %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

bool TClient::HasEndOfMessage() const
{
    for (const QString& line : inputBuffer) {
        if (GetRecordType(line) == u'L') {
            return true;
        }
    }
    return false;
}

void TClient::PrepareInputBuffer()
{
    inputBuffer.removeIf([](const QString& line) { return TString::Trim(QStringView(line)).isEmpty(); });
}

void TClient::MoveInputBufferToMainBuffer()
{
    for (const QString& line : std::as_const(inputBuffer)) {
        if (!TString::Trim(QStringView(line)).isEmpty()) {
            mainBuffer.append(line);
        }
    }
    inputBuffer.clear();
}

// The first decisive line settles the kind: H, P, O, R is a result message at the P, and H, Q a
// query at the Q. H followed by L alone stays undefined. An empty mainBuffer throws, which both
// callers catch.
TMessageType TClient::GetMessageTypeOnMainBuffer()
{
    if (mainBuffer.isEmpty()) {
        throw std::out_of_range("buffer principal vazio");
    }
    const QString first = TString::Trim(mainBuffer.first());
    if (first.isEmpty()) {
        return mtUndefined;
    }
    if (GetRecordType(first) == u'P') {
        return mtResults;
    }
    for (qsizetype i = 1; i < mainBuffer.size(); ++i) {
        // Control characters are tested before the ordinary trim below, on a copy trimmed so that
        // ACK and NAK survive.
        const QStringView control = TrimKeepingAckNak(mainBuffer.at(i));
        if (control == QStringView(&ACK, 1)) {
            retransmissionCount = 0;
            return mtACK;
        }
        if (control == QStringView(&NAK, 1)) {
            return mtNAK;
        }
        const QString line = TString::Trim(mainBuffer.at(i));
        if (line.isEmpty()) {
            continue;
        }
        const QChar type = GetRecordType(line);
        if (type == u'O' || type == u'P' || type == u'R') {
            return mtResults;
        }
        if (type == u'Q') {
            // A query needs a header in the first line. The header is searched for anywhere in
            // that line, so a frame digit in front, as in "1H|", does not hide it.
            return first.contains(QStringLiteral("H|")) ? mtQuery : mtUndefined;
        }
    }
    return mtUndefined;
}

bool TClient::IsMessageComplete() const
{
    // Only the last five lines are searched for the terminator: with 12 lines, indexes 11 down to
    // 7. An empty buffer starts at -1, below stop, and gives false.
    const qsizetype stop = std::max<qsizetype>(0, mainBuffer.size() - 5);
    for (qsizetype i = mainBuffer.size() - 1; i >= stop; --i) {
        const QStringView line = TString::Trim(QStringView(mainBuffer.at(i)));
        // Accepts "L|1|N" as well as "4L|1|N" with its frame digit. The emptiness test must come
        // first, since front and sliced(1) need a character.
        if (line.startsWith(u"L|")
            || (!line.isEmpty() && IsFrameDigit(line.front()) && line.sliced(1).startsWith(u"L|"))) {
            return true;
        }
    }
    return false;
}

// Lines H, Q, L, H, P, R, L, H give two messages and leave the last H in rest.
void TClient::ProcessInputBuffer()
{
    PrepareInputBuffer();
    // Each terminator record ends a message of its own: two messages in one
    // transmission, or a query followed by results, are processed one by one.
    QList<QStringList> messages;
    QStringList rest;
    for (const QString& line : std::as_const(inputBuffer)) {
        rest.append(line);
        if (GetRecordType(line) == u'L') {
            messages.append(std::exchange(rest, QStringList()));
        }
    }
    inputBuffer.clear();
    // With no terminator the lines still go through ProcessMessage, which handles control replies
    // and keeps incomplete results for later.
    if (messages.isEmpty()) {
        inputBuffer = rest;
        ProcessMessage();
        return;
    }
    bool answered = false;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        inputBuffer = messages.at(i);
        const qsizetype groupsBefore = outputBuffer.size();
        // An exception from the last message, when no lines follow it, is left to the caller;
        // nothing after it needs protecting.
        if (i + 1 == messages.size() && rest.isEmpty()) {
            ProcessMessage();
        } else {
            // A message that fails does not keep the later ones from their turn.
            try {
                ProcessMessage();
            } catch (const std::exception& e) {
                DoLog(QStringLiteral("[ERRO] Exception - (%1): %2").arg(ID, QString::fromLocal8Bit(e.what())));
            }
        }
        // The first answer goes out in this transmission, each further one in
        // a transmission of its own.
        if (outputBuffer.size() > groupsBefore) {
            if (answered) {
                // Only the groups this message added move to the queue: if the buffer grew from 1
                // group to 2, the one at index 1 moves and the first answer remains.
                pendingSessions.append(outputBuffer.mid(groupsBefore));
                outputBuffer.resize(groupsBefore);
            }
            answered = true;
        }
    }
    // Lines after the last terminator wait for the rest of their message.
    if (!rest.isEmpty()) {
        inputBuffer = rest;
        DiscardIncompleteMessage();
        MoveInputBufferToMainBuffer();
    }
}

// A new header shows that the lines left in mainBuffer will not be completed. Lines without a
// header are taken as their continuation and leave mainBuffer alone.
void TClient::DiscardIncompleteMessage()
{
    if (!mainBuffer.isEmpty() && !inputBuffer.isEmpty() && GetRecordType(inputBuffer.first()) == u'H') {
        DiscardMainBuffer();
    }
}

void TClient::DiscardMainBuffer()
{
    QString text;
    for (const QString& line : std::as_const(mainBuffer)) {
        text += line + CRLF;
    }
    DoLog(QStringLiteral("*** [AVISO] Mensagem incompleta descartada (%1 linhas):%2%3")
              .arg(QString::number(mainBuffer.size()), QString(CRLF), text));
    TConnectionCounters::Add(counters->droppedLines, mainBuffer.size());
    mainBuffer.clear();
}

// Swaps the candidate into mainBuffer because the two checks read only that member. The catch
// makes sure that the second swap runs and the real contents return.
bool TClient::IsResultMessage(QStringList pLines)
{
    std::swap(mainBuffer, pLines);
    bool results = false;
    try {
        results = GetMessageTypeOnMainBuffer() == mtResults && IsMessageComplete();
    } catch (const std::exception&) {
        results = false;
    }
    std::swap(mainBuffer, pLines);
    return results;
}

bool TClient::StoreCompletedResults(QString& pReason)
{
    // [begin, end) of each message stored; they leave the input buffer only
    // once every one of them is stored.
    QList<std::pair<qsizetype, qsizetype>> stored;
    // Kept because mainBuffer is overwritten for each message below, and has to be put back after
    // a failure or when no stored message used these lines.
    const QStringList carried = mainBuffer;
    bool carriedTaken = false;
    bool discarded = false;
    qsizetype begin = 0;
    for (qsizetype i = 0; i < inputBuffer.size(); ++i) {
        if (GetRecordType(inputBuffer.at(i)) != u'L') {
            continue;
        }
        const qsizetype end = i + 1;
        QStringList lines = inputBuffer.mid(begin, end - begin);
        // Lines that an earlier transmission left join the first message, as
        // they do at the end of the transmission, unless it has a header of
        // its own.
        const bool joins = begin == 0 && !carried.isEmpty() && GetRecordType(lines.first()) != u'H';
        if (joins) {
            lines = carried + lines;
        }
        // Anything but a complete result message stays in inputBuffer. If it was the first
        // message, begin is no longer 0 afterwards, so the carried lines join no later one.
        if (!IsResultMessage(lines)) {
            begin = end;
            continue;
        }
        if (begin == 0 && !carried.isEmpty() && !joins) {
            // A new header: what was left is dropped, as at the end of the
            // transmission.
            DiscardMainBuffer();
            discarded = true;
        }
        carriedTaken = carriedTaken || begin == 0;
        mainBuffer = std::move(lines);
        try {
            ProcessResults();
        } catch (const std::exception& e) {
            // The carried lines return even if an earlier message of this call had taken them,
            // since inputBuffer still holds that message's other lines too. Lines already logged
            // and counted as dropped do not return.
            mainBuffer = discarded ? QStringList() : carried;
            pReason = QString::fromLocal8Bit(e.what());
            return false;
        }
        mainBuffer.clear();
        stored.append({begin, end});
        begin = end;
    }
    // Lets ProcessReceivedMessages skip its work at the end of the transmission when both buffers
    // are empty.
    receive.storedInTransmission = receive.storedInTransmission || !stored.isEmpty();
    // Removal runs from the back so that the earlier ranges keep their indexes: with [0, 5) and
    // [8, 13) stored, taking out 8 to 12 first leaves 0 to 4 in place.
    for (qsizetype k = stored.size() - 1; k >= 0; --k) {
        inputBuffer.remove(stored.at(k).first, stored.at(k).second - stored.at(k).first);
    }
    if (!carriedTaken) {
        mainBuffer = carried;
    }
    return true;
}

// Three input lines, one in mainBuffer and a partial line that continues the only open record make
// 5: that record and the partial line count once.
qsizetype TClient::UnfinishedLines() const
{
    qsizetype open = receive.framer.OpenRecords();
    if (!partialLine.isEmpty() && open > 0 && receive.framer.RecordOpen()) {
        --open;  // the open frame goes on with the kept line
    }
    return inputBuffer.size() + mainBuffer.size() + (partialLine.isEmpty() ? 0 : 1) + open;
}

void TClient::DropUnfinishedMessage()
{
    // Steps back to just behind the last terminator: for H, Q, L, H, P it stops at 3, and H, P are
    // dropped.
    qsizetype lastEnd = inputBuffer.size();
    while (lastEnd > 0 && GetRecordType(inputBuffer.at(lastEnd - 1)) != u'L') {
        --lastEnd;
    }
    // Complete messages stay; the lines kept from before join the first of
    // them, and are dropped only when no message ends here.
    QStringList unfinished = inputBuffer.mid(lastEnd);
    inputBuffer.resize(lastEnd);
    if (lastEnd == 0) {
        unfinished = mainBuffer + unfinished;
    }
    unfinished.removeIf([](const QString& line) { return TString::Trim(QStringView(line)).isEmpty(); });
    if (unfinished.isEmpty()) {
        return;
    }
    const QStringList kept = lastEnd == 0 ? QStringList() : mainBuffer;
    // DiscardMainBuffer logs and counts what mainBuffer holds, so the unfinished lines are placed
    // there for the call and the kept ones restored after it.
    mainBuffer = std::move(unfinished);
    DiscardMainBuffer();
    mainBuffer = kept;
}

// The order matters: the old leftover is judged against the new first line before the two are
// merged, and pendingMessage then goes in front of both.
void TClient::ProcessMessage()
{
    DiscardIncompleteMessage();
    MoveInputBufferToMainBuffer();
    if (!pendingMessage.isEmpty()) {
        mainBuffer = pendingMessage + mainBuffer;
        pendingMessage.clear();
    }
    TMessageType kind;
    try {
        kind = GetMessageTypeOnMainBuffer();
    } catch (const std::exception& e) {
        DoLog(QStringLiteral("Erro em ProcessInputBuffer: %1").arg(QString::fromLocal8Bit(e.what())));
        return;
    }
    switch (kind) {
    case mtUndefined:
        DoLog(QStringLiteral("*** ERRO: Tipo de mensagem indefinido"));
        break;
    case mtQuery:
        ProcessQuery();
        break;
    case mtResults:
        // The lines stay in mainBuffer, and the next call appends the rest to them unless it
        // begins with a header.
        if (!IsMessageComplete()) {
            DoLog(QStringLiteral("*** Mensagem de resultados incompleta. Aguardando resto da transmissão..."));
            break;
        }
        ProcessResults();
        break;
    case mtACK:
        mainBuffer.clear();
        break;
    case mtNAK:
    case mtNAKError:
        DoLog(QStringLiteral("*** NAK recebido do analisador - Tentando retransmissão..."));
        HandleNAK();
        break;
    }
}
