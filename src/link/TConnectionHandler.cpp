#include "TConnectionHandler.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "astm/AstmRecords.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TInboundFramer.h"
#include "link/TLineCutter.h"
#include "link/TLinkDecoder.h"
#include "link/TLinkTypes.h"
#include "link/TReceiveState.h"
#include "link/TTcpContext.h"
#include "link/TTcpListener.h"

namespace {

const QString kHyphens = QStringLiteral("-----------------------------------");
using TClock = std::chrono::steady_clock;

}  // namespace

TConnectionHandler::TConnectionHandler(TLogFunction pDoLog, TConfigJson& pConfig, TMyDB* pMyDB, std::mutex& pDBLock)
    : DoLog(std::move(pDoLog))
    , config(pConfig)
    , myDB(pMyDB)
    , dbLock(pDBLock)
{}

void TConnectionHandler::AttachTo(TTcpListener& pServer)
{
    pServer.SetEvents(Events());
}

TTcpListener::TEvents TConnectionHandler::Events()
{
    TTcpListener::TEvents events;
    events.onConnect = [this](TTcpContext& c) { TCPServerConnect(c); };
    events.onExecute = [this](TTcpContext& c) { TCPServerExecute(c); };
    events.onDisconnect = [this](TTcpContext& c) { TCPServerDisconnect(c); };
    events.onException = [this](TTcpContext& c, const QString& e) { TCPServerException(c, e); };
    events.onListenException = [this](const QString& e) { TCPServerListenException(e); };
    events.onRefuse = [this](const QString& pPeer, TTcpListener::TRefusal pWhy, int pLimit) {
        TCPServerRefuse(pPeer, pWhy, pLimit);
    };
    return events;
}

void TConnectionHandler::TCPServerConnect(TTcpContext& AContext)
{
    try {
        DoLog(kHyphens);
        DoLog(QStringLiteral("Nova conexão: %1").arg(AContext.PeerName()));
    } catch (const std::exception& e) {
        DoLog(QStringLiteral("[ERRO] TCPServerConnect: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void TConnectionHandler::TCPServerDisconnect(TTcpContext& AContext)
{
    if (TClient* client = AContext.Data()) {
        // Whatever is stored was stored before it was acknowledged; what is
        // left the analyzer still holds.
        const qsizetype lines = client->UnfinishedLines();
        // Only this thread counts this connection's dropped lines: what the
        // steps below drop is among those lines already, and counts once.
        const std::uint64_t droppedBefore = client->counters->droppedLines.load(std::memory_order_relaxed);
        client->receive.cutter.EndOfConnection(*client);
        if (client->receive.framer.RecordOpen()) {
            client->receive.cutter.ForgetOpenRecord(*client, config.Snapshot()->tcpServer.encoding);
        }
        client->receive.decoder.DiscardCarried(QStringLiteral(" at disconnection"));
        client->counters->droppedLines.store(droppedBefore + std::uint64_t(lines), std::memory_order_relaxed);
        // Last: once it is ended, the registry moves its counts to the totals,
        // and nothing may count after that.
        client->counters->open = false;
        if (lines > 0) {
            DoLog(QStringLiteral("[AVISO] Conexão encerrada no meio de uma mensagem: %1 linha(s) descartada(s); o "
                                 "equipamento deve enviá-la de novo.")
                      .arg(lines));
        }
    }
    DoLog(QStringLiteral("Conexão encerrada: %1").arg(AContext.PeerName()));
}

void TConnectionHandler::TCPServerException(TTcpContext&, const QString& AException)
{
    try {
        DoLog(QStringLiteral("*** TCPServerException: %1").arg(AException));
    } catch (const std::exception& e) {
        DoLog(QStringLiteral("[ERRO] TCPServerException: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void TConnectionHandler::TCPServerListenException(const QString& AException)
{
    DoLog(QStringLiteral("*** TCPServerListenException: %1").arg(AException));
}

void TConnectionHandler::TCPServerRefuse(const QString& pPeer, TTcpListener::TRefusal pWhy, int pLimit)
{
    if (pWhy == TTcpListener::TRefusal::Host) {
        DoLog(QStringLiteral("[AVISO] Conexão recusada de %1: endereço não permitido").arg(pPeer));
    } else {
        DoLog(QStringLiteral("[AVISO] Conexão recusada de %1: limite de %2 conexões atingido").arg(pPeer).arg(pLimit));
    }
}

void TConnectionHandler::LogBanner()
{
    DoLog(kHyphens);
    DoLog(QStringLiteral("** Iniciando transmissão **"));
    DoLog(kHyphens);
}

void TConnectionHandler::LogException(TTcpContext& AContext, const std::exception& pError)
{
    DoLog(
        QStringLiteral("[ERRO] Exception - (%1): %2").arg(AContext.PeerName(), QString::fromLocal8Bit(pError.what())));
}

void TConnectionHandler::TCPServerExecute(TTcpContext& AContext)
{
    if (!AContext.Connected()) {
        return;
    }
    try {
        TClient& client = ClientOf(AContext);
        TChunk chunk;
        if (!ReadChunk(AContext, client, chunk)) {
            return;
        }
        const bool linesCut = ServeChunk(AContext, client, chunk);
        FlushReplies(AContext, client);
        if (!linesCut) {
            client.receive.decoder.DiscardUncutChunk(chunk.displayError);
        }
    } catch (const std::exception& e) {
        LogException(AContext, e);
        // What was stored before the failure is still answered.
        if (TClient* client = AContext.Data()) {
            try {
                FlushReplies(AContext, *client);
            } catch (const std::exception& again) {
                LogException(AContext, again);
            }
        }
    }
}

TClient& TConnectionHandler::ClientOf(TTcpContext& AContext)
{
    if (TClient* client = AContext.Data()) {
        return *client;
    }
    auto created = std::make_unique<TClient>(config, myDB, dbLock, DoLog);
    created->ID = AContext.PeerName();
    created->context = &AContext;
    created->timers = timers;
    created->SetCounters(connections.Add(AContext.PeerIP(), AContext.PeerPort()));
    created->receive.lastByteTime = TClock::now();
    TClient& client = *created;
    AContext.SetData(std::move(created));
    return client;
}

bool TConnectionHandler::ReadChunk(TTcpContext& AContext, TClient& client, TChunk& pChunk)
{
    // The timers run out only while the line is quiet: bytes waiting to be
    // read may be the very reply or frame they wait for.
    const int buffered = AContext.WaitForBytes(WaitLimit(client));
    if (buffered == 0) {
        CheckTimers(AContext, client);
        return false;
    }
    // What is buffered, up to kMaxChunkBytes: a fast peer may have filled
    // the socket's buffer (megabytes), and each chunk is copied a few times
    // on its way to the log; the rest is read in the next passes, as if the
    // network had cut it there.
    pChunk.bytes = AContext.ReadBytes(std::min(buffered, kMaxChunkBytes));
    client.receive.lastByteTime = TClock::now();
    client.counters->DataReceived();
    pChunk.encoding = config.Snapshot()->tcpServer.encoding;
    TLinkDecoder& decoder = client.receive.decoder;
    // The units go to the frames and lines and are decoded a whole line at a
    // time; the decoded chunk is only for the log.
    pChunk.units = decoder.UnitsOf(pChunk.encoding, pChunk.bytes, client.role, client.transmissionMode);
    // One pass over the units finds everything the pass asks of them; NULs
    // are dropped first, so a chunk holding them is looked at again.
    pChunk.facts = TUnitScan::ScanChunk(pChunk.units);
    if (pChunk.facts.nul) {
        pChunk.units.remove(NUL);
        pChunk.facts = TUnitScan::ScanChunk(pChunk.units);
    }
    pChunk.shown =
        decoder.DisplayChunk(pChunk.encoding, pChunk.units, pChunk.facts.ascii, pChunk.bytes, pChunk.displayError);
    return !pChunk.units.isEmpty();
}

bool TConnectionHandler::ServeChunk(TTcpContext& AContext, TClient& client, TChunk& pChunk)
{
    if (client.role == NeutralRole && pChunk.units.startsWith(ENQ)) {
        LogBanner();
    }
    if (!pChunk.shown.isEmpty()) {
        DoLog(QStringLiteral("<-- ") + pChunk.shown);
    }
    bool linesCut = IsEOTENQSequence(pChunk.facts) && ServeEotEnq(AContext, client, pChunk);
    FixModes(client, pChunk);
    if (client.transmissionMode != tmUseFlowControl) {
        ReceiveData(client, pChunk.encoding, pChunk.units);
        ServeDirectTransmission(client);
        return true;
    }
    switch (client.role) {
    case NeutralRole:
        linesCut = ServeNeutralRole(AContext, client, pChunk) || linesCut;
        break;
    case SlaveRole:
        ReceiveInSlaveRole(AContext, client, pChunk.encoding, pChunk.units);
        linesCut = true;
        break;
    case MasterRole:
        linesCut = ServeMasterRole(AContext, client, pChunk) || linesCut;
        break;
    case WaitingACKRole:
        break;
    }
    return linesCut;
}

bool TConnectionHandler::ServeEotEnq(TTcpContext& AContext, TClient& client, TChunk& pChunk)
{
    DoLog(QStringLiteral("<-- Sequencia EOT+ENQ detectada: %1").arg(pChunk.shown));
    bool linesCut = false;
    if (client.role == SlaveRole) {
        // Frames in front of the EOT belong to the transmission being
        // ended. The analyzer did not wait for their acknowledgement, and
        // one now would be taken for the answer to its new ENQ.
        if (pChunk.facts.eotEnq > 0) {
            ReceiveData(client, pChunk.encoding, QStringView(pChunk.units).first(pChunk.facts.eotEnq));
        }
        DoLog(QStringLiteral("Finalizando transmissão anterior com EOT..."));
        client.role = NeutralRole;
        EndReceiverRole(client);
        client.receive.cutter.FlushPartialLine(client, pChunk.encoding);
        if (std::exchange(client.receive.refusedPending, false)) {
            client.DropUnfinishedMessage();
        }
        ProcessReceivedMessages(AContext, client);
        linesCut = true;
    }
    LogBanner();
    pChunk.units = QString(ENQ);
    pChunk.facts = TUnitScan::ScanChunk(pChunk.units);
    DoLog(QStringLiteral("Processando ENQ para nova transmissao: %1").arg(pChunk.units));
    return linesCut;
}

void TConnectionHandler::FixModes(TClient& client, const TChunk& pChunk)
{
    if (client.transmissionMode == tmUndefined) {
        client.transmissionMode = pChunk.units.startsWith(ENQ) ? tmUseFlowControl : tmDirectTransmission;
    }
    if (client.messageDelimiterMode == mdmNone && pChunk.facts.stx) {
        client.messageDelimiterMode = mdmSTXETX;
    }
    if (!IsControlMessage(pChunk.facts) && client.messageFormat == mfUndefined) {
        client.messageFormat = pChunk.facts.cr ? mfMultiLine : mfSingleLine;
    }
}

bool TConnectionHandler::ServeNeutralRole(TTcpContext& AContext, TClient& client, const TChunk& pChunk)
{
    const QString& units = pChunk.units;
    if (units.startsWith(ENQ)) {
        AcknowledgeEnq(AContext, client);
        // Data in the same chunk as the ENQ is the transmission's start.
        if (units.size() > 1) {
            ReceiveInSlaveRole(AContext, client, pChunk.encoding, units.sliced(1));
            return true;
        }
    } else if (client.receive.lateFramesExpected && units.startsWith(STX)) {
        DoLog(QStringLiteral("*** Quadro recebido após o tempo de espera: início de nova transmissão."));
        client.receive.lateFramesExpected = false;
        client.role = SlaveRole;
        client.receive.receivedInTransmission = false;
        ReceiveInSlaveRole(AContext, client, pChunk.encoding, units);
        return true;
    }
    return false;
}

bool TConnectionHandler::ServeMasterRole(TTcpContext& AContext, TClient& client, const TChunk& pChunk)
{
    const QString& units = pChunk.units;
    if (units.startsWith(ACK)) {
        client.SendNextMessageToAnalyzer();
    } else if (units.startsWith(NAK)) {
        client.HandleNAK();
    } else if (units.startsWith(ENQ) && !client.FrameWrittenInTransmission()) {
        // Contention (ASTM E1381): both sides sent ENQ; the analyzer
        // goes first and our answer waits for its EOT.
        DoLog(QStringLiteral("*** ENQ do equipamento antes do primeiro quadro da resposta: "
                             "cedendo a vez ao equipamento."));
        client.role = NeutralRole;
        client.StopReplyTimer();
        AcknowledgeEnq(AContext, client);
        if (units.size() > 1) {
            ReceiveInSlaveRole(AContext, client, pChunk.encoding, units.sliced(1));
            return true;
        }
    }
    return false;
}

void TConnectionHandler::EndReceiverRole(TClient& client)
{
    // A reply still due goes nowhere: the analyzer ended its transmission
    // without waiting for it, and one now would answer its next ENQ.
    client.receive.receiveDeadline = {};
    client.receive.replyDue = QChar();
    client.receive.trailerDeadline = {};
}

void TConnectionHandler::AcknowledgeEnq(TTcpContext& AContext, TClient& client)
{
    FlushReplies(AContext, client);
    EndReceiverRole(client);
    // A new transmission: the message of a frame refused before the receiver
    // timer ended the last one is not going to be completed.
    if (std::exchange(client.receive.refusedPending, false)) {
        client.DropUnfinishedMessage();
    }
    AContext.Write(QByteArrayView("\x06", 1));
    client.role = SlaveRole;
    client.receive.storedInTransmission = false;
    client.receive.receivedInTransmission = false;
    client.receive.lateFramesExpected = false;
    client.receive.framer.StartTransmission();
    client.receive.receiveDeadline = TClock::now() + std::chrono::milliseconds(client.timers.receiverMs);
}

void TConnectionHandler::ReceiveInSlaveRole(TTcpContext& AContext,
                                            TClient& client,
                                            int pEncoding,
                                            const QString& pUnits)
{
    TReceiveState& receive = client.receive;
    // Plain lines get an acknowledgement of their own only in a chunk
    // without frames.
    const bool chunkHasFrames = receive.framer.FrameOpen() || pUnits.contains(STX);
    // The chunk is taken a step at a time: a frame (answered once its CR LF
    // came), the units up to the next frame, an ENQ, the EOT. A long run of
    // repeated ENQs is walked, never copied for each one.
    QStringView units(pUnits);
    while (client.role == SlaveRole) {
        if (!receive.replyDue.isNull()) {
            units = units.sliced(receive.framer.TakeTrailer(units));
            if (receive.framer.TrailerDue()) {
                return;
            }
            SendDueReply(AContext, client);
        }
        if (units.isEmpty()) {
            return;
        }
        if (units.startsWith(EOT)) {
            EndOfReception(AContext, client, pEncoding, true);
            return;
        }
        // A CR LF that ends a line of plain records, and the EOT after it.
        qsizetype lineEnd = 0;
        while (lineEnd < units.size() && (units.at(lineEnd) == CR || units.at(lineEnd) == LF)) {
            ++lineEnd;
        }
        if (lineEnd > 0 && lineEnd < units.size() && units.at(lineEnd) == EOT) {
            ReceiveData(client, pEncoding, units.first(lineEnd));
            EndOfReception(AContext, client, pEncoding, true);
            return;
        }
        if (units.startsWith(ENQ) && !receive.receivedInTransmission) {
            // ASTM E1381: after a contention the analyzer sends its ENQ again, at
            // least a second later; it is the start of its transmission.
            DoLog(QStringLiteral("*** ENQ repetido pelo equipamento: confirmado de novo."));
            AcknowledgeEnq(AContext, client);
            units = units.sliced(1);
            continue;
        }
        units = units.sliced(ReceiveStep(AContext, client, pEncoding, units, chunkHasFrames));
    }
}

qsizetype TConnectionHandler::ReceiveStep(
    TTcpContext& AContext, TClient& client, int pEncoding, QStringView pUnits, bool pChunkHasFrames)
{
    TReceiveState& receive = client.receive;
    receive.receivedInTransmission = true;
    // Deadlines count from when the step's bytes came, read once a pass.
    receive.receiveDeadline = receive.lastByteTime + std::chrono::milliseconds(client.timers.receiverMs);
    TInboundFramer::TOutput output;
    const qsizetype taken =
        receive.framer.Feed(pUnits,
                            output,
                            [&](QStringView pShown) { return receive.decoder.DecodeUnits(pEncoding, pShown, false); },
                            DoLog,
                            {.oneFrame = true, .refuse = true});
    const TTakeBack takeBack = TakeBackPoint(client, output);
    HandOn(client, pEncoding, output);
    if (output.completedFrames > 0) {
        // The reply goes out once the frame's CR LF came, the wait for them
        // counted from the checksum.
        receive.trailerDeadline = receive.lastByteTime + std::chrono::milliseconds(client.timers.trailerMs);
        receive.replyDue = output.refused ? NAK : StoreBeforeReply(client, takeBack);
        receive.refusedPending = receive.replyDue == NAK;
    } else if (output.plainData && !pChunkHasFrames) {
        WriteReply(AContext, client, StoreBeforeReply(client, takeBack));
    }
    return taken;
}

TConnectionHandler::TTakeBack TConnectionHandler::TakeBackPoint(const TClient& client,
                                                                const TInboundFramer::TOutput& pOutput)
{
    TTakeBack point{client.receive.cutter, QString(), client.inputBuffer.size()};
    // Only units with a CR can end a line, and so a message: the kept line
    // is copied only then, never for each byte of a long line.
    if (pOutput.lineUnits.contains(CR) || pOutput.recordDroppedAt >= 0) {
        point.partialLine = client.partialLine;
    }
    return point;
}

QChar TConnectionHandler::StoreBeforeReply(TClient& client, const TTakeBack& pTakeBack)
{
    // Only a terminator record that just came can complete a message.
    bool terminated = false;
    for (qsizetype i = pTakeBack.inputLines; i < client.inputBuffer.size() && !terminated; ++i) {
        terminated = GetRecordType(client.inputBuffer.at(i)) == u'L';
    }
    QString reason;
    if (!terminated || client.StoreCompletedResults(reason)) {
        return ACK;
    }
    DoLog(QStringLiteral("[ERRO] Resultado não pôde ser guardado (%1): quadro recusado para que o equipamento o "
                         "reenvie")
              .arg(reason));
    // As if the frame had not come: the analyzer sends it again.
    client.receive.cutter = pTakeBack.cutter;
    client.partialLine = pTakeBack.partialLine;
    client.inputBuffer.resize(pTakeBack.inputLines);
    client.receive.framer.TakeBackLastFrame();
    return NAK;
}

void TConnectionHandler::SendDueReply(TTcpContext& AContext, TClient& client)
{
    const QChar reply = std::exchange(client.receive.replyDue, QChar());
    client.receive.trailerDeadline = {};
    WriteReply(AContext, client, reply);
}

void TConnectionHandler::WriteReply(TTcpContext&, TClient& client, QChar pReply)
{
    client.receive.refusedPending = pReply == NAK;
    client.receive.repliesOut += char(pReply.unicode());
}

void TConnectionHandler::FlushReplies(TTcpContext& AContext, TClient& client)
{
    // The replies of one pass go out in one write, in order, once everything
    // they answer is stored: a peer that sends many frames without waiting
    // gets them together, not one write per byte.
    if (client.receive.repliesOut.isEmpty()) {
        return;
    }
    const QByteArray replies = std::exchange(client.receive.repliesOut, QByteArray());
    AContext.Write(replies);
    // The receiver timer waits for what the analyzer sends after our reply.
    if (client.role == SlaveRole) {
        client.receive.receiveDeadline = TClock::now() + std::chrono::milliseconds(client.timers.receiverMs);
    }
    AContext.Pause(10);
}

void TConnectionHandler::HandOn(TClient& client, int pEncoding, const TInboundFramer::TOutput& pOutput)
{
    TReceiveState& receive = client.receive;
    if (!pOutput.lineUnits.isEmpty() || pOutput.recordDroppedAt >= 0) {
        receive.cutter.HandOnLines(client, pEncoding, pOutput, pOutput.plainData || pOutput.completedFrames > 0);
    } else if (receive.framer.FrameOpen()) {
        DoLog(QStringLiteral("*** Linha incompleta no pacote. Aguardando o restante..."));
    }
}

void TConnectionHandler::ReceiveData(TClient& client, int pEncoding, QStringView pUnits)
{
    TReceiveState& receive = client.receive;
    receive.receivedInTransmission = true;
    // The receiver timer waits for the analyzer's next byte, not only for its
    // next complete frame: a long frame on a slow serial line is still coming.
    if (client.role == SlaveRole) {
        receive.receiveDeadline = TClock::now() + std::chrono::milliseconds(client.timers.receiverMs);
    }
    TInboundFramer::TOutput output;
    receive.framer.Feed(
        pUnits,
        output,
        [&](QStringView pShown) { return receive.decoder.DecodeUnits(pEncoding, pShown, false); },
        DoLog);
    HandOn(client, pEncoding, output);
}

void TConnectionHandler::EndOfReception(TTcpContext& AContext, TClient& client, int pEncoding, bool pByEot)
{
    client.role = NeutralRole;
    FlushReplies(AContext, client);
    EndReceiverRole(client);
    DoLog(QStringLiteral("------"));
    client.receive.cutter.FlushPartialLine(client, pEncoding);
    // The analyzer gave up on a frame that was refused: it still holds the
    // message and sends it again whole. After the receiver timer the frame
    // may still come, and the message waits for it.
    if (pByEot && std::exchange(client.receive.refusedPending, false)) {
        client.DropUnfinishedMessage();
    }
    ProcessReceivedMessages(AContext, client);
    client.role = NeutralRole;
    if (client.HasResponse()) {
        DoLog(QStringLiteral("Iniciando envio de resposta ao equipamento..."));
        AContext.Pause(10);
        client.StartTransmission();
    } else {
        DoLog(QStringLiteral("Finalizando recebimento de dados."));
    }
}

void TConnectionHandler::ProcessReceivedMessages(TTcpContext& AContext, TClient& client)
{
    // Everything of the transmission was stored as it came: nothing is left.
    if (std::exchange(client.receive.storedInTransmission, false) && client.inputBuffer.isEmpty()
        && client.mainBuffer.isEmpty()) {
        return;
    }
    try {
        client.ProcessInputBuffer();
    } catch (const std::exception& e) {
        LogException(AContext, e);
    }
}

void TConnectionHandler::ServeDirectTransmission(TClient& client)
{
    if (client.HasEndOfMessage()) {
        client.ProcessInputBuffer();
        if (client.HasResponse()) {
            client.SendResponseToAnalyzer();
        }
    } else {
        DoLog(QStringLiteral("[AVISO] Mensagem recebida do cliente %1 não contém delimitador de fim de "
                             "mensagem. Aguardando mais dados.")
                  .arg(client.ID));
    }
}

void TConnectionHandler::CheckTimers(TTcpContext& AContext, TClient& client)
{
    const TClock::time_point now = TClock::now();
    const bool flowControl = client.transmissionMode == tmUseFlowControl;
    const TReceiveState& receive = client.receive;
    if (receive.framer.FrameOpen()
        && now - receive.lastByteTime >= std::chrono::milliseconds(client.timers.openFrameMs)) {
        CloseQuietFrame(AContext, client);
    }
    if (!flowControl && TLineCutter::IsUnterminatedTerminator(client)
        && now - receive.lastByteTime >= std::chrono::milliseconds(client.timers.unterminatedLineMs)) {
        TakeQuietTerminator(client);
    }
    if (!receive.replyDue.isNull() && now >= receive.trailerDeadline) {
        // The frame's CR LF did not follow its checksum: it is answered as it
        // stands, and a CR LF that still comes gets no second reply.
        SendDueReply(AContext, client);
        FlushReplies(AContext, client);
    }
    if (flowControl && client.role == SlaveRole && receive.receiveDeadline != TClock::time_point()
        && now >= receive.receiveDeadline) {
        EndSilentReception(AContext, client);
    }
    if (flowControl && client.role == MasterRole && client.ReplyDeadline() != TClock::time_point()
        && now >= client.ReplyDeadline()) {
        client.AbortTransmission(
            QStringLiteral("*** ERRO: Nenhuma resposta do equipamento em %1 ms. Abortando transmissão.")
                .arg(client.timers.senderMs));
    }
}

void TConnectionHandler::CloseQuietFrame(TTcpContext& AContext, TClient& client)
{
    // An analyzer that frames without ETX or ETB waits for our reply to
    // what it sent: the frame is taken as it stands.
    const int encoding = config.Snapshot()->tcpServer.encoding;
    DoLog(QStringLiteral("*** Quadro sem fim (ETX/ETB) e sem novos dados em %1 ms: recebido como está.")
              .arg(client.timers.openFrameMs));
    TInboundFramer::TOutput output;
    client.receive.framer.CloseOpenFrame(output, DoLog);
    const TTakeBack takeBack = TakeBackPoint(client, output);
    if (!output.lineUnits.isEmpty() || output.recordDroppedAt >= 0) {
        client.receive.cutter.HandOnLines(client, encoding, output, true);
    }
    if (client.transmissionMode != tmUseFlowControl) {
        ServeDirectTransmission(client);
    } else if (client.role == SlaveRole) {
        WriteReply(AContext, client, StoreBeforeReply(client, takeBack));
        FlushReplies(AContext, client);
    }
}

void TConnectionHandler::TakeQuietTerminator(TClient& client)
{
    const int encoding = config.Snapshot()->tcpServer.encoding;
    DoLog(QStringLiteral("*** Registro final (L) sem CR e sem novos dados em %1 ms: recebido como está.")
              .arg(client.timers.unterminatedLineMs));
    client.receive.cutter.FlushPartialLine(client, encoding);
    ServeDirectTransmission(client);
}

void TConnectionHandler::EndSilentReception(TTcpContext& AContext, TClient& client)
{
    DoLog(QStringLiteral("*** [AVISO] Nenhum quadro nem EOT do equipamento em %1 ms: recepção encerrada como "
                         "se o EOT tivesse chegado.")
              .arg(client.timers.receiverMs));
    EndOfReception(AContext, client, config.Snapshot()->tcpServer.encoding, false);
    client.receive.lateFramesExpected = true;
}

int TConnectionHandler::WaitLimit(const TClient& client) const
{
    const TClock::time_point now = TClock::now();
    std::chrono::milliseconds limit(250);
    auto consider = [&](TClock::time_point pDeadline) {
        if (pDeadline != TClock::time_point()) {
            limit = std::clamp(
                std::chrono::ceil<std::chrono::milliseconds>(pDeadline - now), std::chrono::milliseconds(0), limit);
        }
    };
    const bool flowControl = client.transmissionMode == tmUseFlowControl;
    if (client.receive.framer.FrameOpen()) {
        consider(client.receive.lastByteTime + std::chrono::milliseconds(client.timers.openFrameMs));
    }
    if (!flowControl && TLineCutter::IsUnterminatedTerminator(client)) {
        consider(client.receive.lastByteTime + std::chrono::milliseconds(client.timers.unterminatedLineMs));
    }
    if (flowControl && client.role == SlaveRole) {
        consider(client.receive.receiveDeadline);
    }
    if (!client.receive.replyDue.isNull()) {
        consider(client.receive.trailerDeadline);
    }
    if (flowControl && client.role == MasterRole) {
        consider(client.ReplyDeadline());
    }
    return int(limit.count());
}

bool TConnectionHandler::IsEOTENQSequence(const TUnitScan::TChunkFacts& pFacts)
{
    return pFacts.eotEnq >= 0;
}

bool TConnectionHandler::IsControlMessage(const TUnitScan::TChunkFacts& pFacts)
{
    return pFacts.control;
}
