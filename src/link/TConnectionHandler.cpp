#include "TConnectionHandler.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "astm/AstmRecords.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TLinkTypes.h"
#include "link/TTcpContext.h"
#include "link/TTcpListener.h"
#include "util/TString.h"
#include "util/TTextCodec.h"

namespace {

const QString kHyphens = QStringLiteral("-----------------------------------");

bool IsFrameDigit(QChar pChar)
{
    return pChar >= u'0' && pChar <= u'7';
}

bool IsControlByte(char pByte)
{
    return pByte == '\x04' || pByte == '\x05' || pByte == '\x06' || pByte == '\x15';
}

// Under UTF-16 the analyzer still writes ENQ, ACK, NAK and EOT as one byte
// each, and two of them may arrive together (EOT ENQ): a chunk made only of
// those bytes is those characters, never UTF-16 text.
bool IsControlBytes(const QByteArray& pBytes)
{
    return !pBytes.isEmpty() && std::all_of(pBytes.begin(), pBytes.end(), IsControlByte);
}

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

int Utf8SequenceLength(unsigned char pLead)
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

char16_t Utf16Unit(char pLow, char pHigh)
{
    return char16_t(static_cast<unsigned char>(pLow) | (static_cast<unsigned char>(pHigh) << 8));
}

// Bytes at the end of pBytes that begin a character without completing it.
int IncompleteTail(int pEncoding, const QByteArray& pBytes)
{
    if (pEncoding == TTextCodec::ecUtf8) {
        return TTextCodec::IncompleteUtf8Tail(pBytes);
    }
    if (pEncoding != TTextCodec::ecUtf16) {
        return 0;
    }
    const qsizetype size = pBytes.size();
    const int odd = int(size % 2);
    const qsizetype lastUnit = size - odd - 2;
    if (lastUnit >= 0 && QChar::isHighSurrogate(Utf16Unit(pBytes.at(lastUnit), pBytes.at(lastUnit + 1)))) {
        return 2 + odd;
    }
    return odd;
}

// Whether the first bytes of pChunk complete the character begun by pCarried.
bool CompletesCarry(int pEncoding, const QByteArray& pCarried, const QByteArray& pChunk)
{
    if (pEncoding == TTextCodec::ecUtf8) {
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
    if (pEncoding != TTextCodec::ecUtf16) {
        return false;
    }
    if (IsControlBytes(pChunk)) {
        return false;
    }
    const QByteArray joined = pCarried + pChunk.left(4);
    if (pCarried.size() == 1) {
        return !pChunk.isEmpty();
    }
    // A high surrogate (and maybe one byte more) waits for its low surrogate.
    return joined.size() >= 4 && QChar::isLowSurrogate(Utf16Unit(joined.at(2), joined.at(3)));
}

}  // namespace

TConnectionHandler::TConnectionHandler(TLogFunction pDoLog, TConfigJson& pConfig, TMyDB* pMyDB, std::mutex& pDBLock)
    : DoLog(std::move(pDoLog))
    , config(pConfig)
    , myDB(pMyDB)
    , dbLock(pDBLock)
{}

void TConnectionHandler::AttachTo(TTcpListener& pServer)
{
    TTcpListener::TEvents events;
    events.onConnect = [this](TTcpContext& c) { TCPServerConnect(c); };
    events.onExecute = [this](TTcpContext& c) { TCPServerExecute(c); };
    events.onDisconnect = [this](TTcpContext& c) { TCPServerDisconnect(c); };
    events.onException = [this](TTcpContext& c, const QString& e) { TCPServerException(c, e); };
    events.onListenException = [this](const QString& e) { TCPServerListenException(e); };
    pServer.SetEvents(std::move(events));
}

void TConnectionHandler::TCPServerConnect(TTcpContext& AContext)
{
    try {
        DoLog(kHyphens);
        DoLog(QStringLiteral("Nova conexão: %1:%2").arg(AContext.PeerIP()).arg(AContext.PeerPort()));
    } catch (const std::exception& e) {
        DoLog(QStringLiteral("[ERRO] TCPServerConnect: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void TConnectionHandler::TCPServerDisconnect(TTcpContext& AContext)
{
    if (TClient* client = AContext.Data()) {
        if (client->hasOpenRecord) {
            CloseOpenRecord(*client);
        }
        if (!client->carriedBytes.isEmpty()) {
            LogEncodingWarning(QStringLiteral("incomplete character %1 at disconnection, discarded")
                                   .arg(QString::fromLatin1(client->carriedBytes.toHex(' '))));
            client->carriedBytes.clear();
        }
    }
    DoLog(QStringLiteral("Conexão encerrada: %1:%2").arg(AContext.PeerIP()).arg(AContext.PeerPort()));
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

void TConnectionHandler::LogBanner()
{
    DoLog(kHyphens);
    DoLog(QStringLiteral("** Iniciando transmissão **"));
    DoLog(kHyphens);
}

void TConnectionHandler::LogEncodingWarning(const QString& pError)
{
    DoLog(QStringLiteral("[AVISO] Dados fora do encoding configurado (%1); lidos como ISO-8859-1.").arg(pError));
}

void TConnectionHandler::TCPServerExecute(TTcpContext& AContext)
{
    if (!AContext.Connected()) {
        return;
    }
    try {
        const QString uniqueIdentifier = QStringLiteral("%1:%2").arg(AContext.PeerIP()).arg(AContext.PeerPort());
        TClient* client = AContext.Data();
        if (client == nullptr) {
            auto created = std::make_unique<TClient>(config, myDB, dbLock, DoLog);
            created->ID = uniqueIdentifier;
            created->context = &AContext;
            client = created.get();
            AContext.SetData(std::move(created));
        }
        if (AContext.BytesBuffered() == 0 && !AContext.WaitForBytes(250)) {
            return;
        }
        const QByteArray chunk = AContext.ReadBytes(AContext.BytesBuffered());
        QString receivedMessage = DecodeReceivedData(*client, chunk);
        receivedMessage.remove(NUL);
        if (receivedMessage.isEmpty()) {
            return;
        }
        if (client->role == NeutralRole && receivedMessage.startsWith(ENQ)) {
            LogBanner();
        }
        DoLog(QStringLiteral("<-- %1").arg(receivedMessage));

        if (IsEOTENQSequence(receivedMessage)) {
            DoLog(QStringLiteral("<-- Sequencia EOT+ENQ detectada: %1").arg(receivedMessage));
            if (client->role == SlaveRole) {
                // Frames in front of the EOT belong to the transmission being ended.
                const qsizetype at = receivedMessage.indexOf(QString(EOT) + ENQ);
                if (at > 0) {
                    ProcessReceivedLines(*client, receivedMessage.left(at));
                }
                DoLog(QStringLiteral("Finalizando transmissão anterior com EOT..."));
                client->role = NeutralRole;
                FlushPartialLine(*client);
                client->ProcessInputBuffer();
            }
            LogBanner();
            receivedMessage = QString(ENQ);
            DoLog(QStringLiteral("Processando ENQ para nova transmissao: %1").arg(receivedMessage));
        }

        if (client->transmissionMode == tmUndefined) {
            client->transmissionMode = receivedMessage.startsWith(ENQ) ? tmUseFlowControl : tmDirectTransmission;
        }
        if (client->messageDelimiterMode == mdmNone && receivedMessage.contains(STX)) {
            client->messageDelimiterMode = mdmSTXETX;
        }
        if (!IsControlMessage(receivedMessage) && client->messageFormat == mfUndefined) {
            client->messageFormat = receivedMessage.contains(CR) ? mfMultiLine : mfSingleLine;
        }

        if (client->transmissionMode == tmUseFlowControl) {
            switch (client->role) {
            case NeutralRole:
                if (receivedMessage.startsWith(ENQ)) {
                    AcknowledgeEnq(AContext, *client);
                }
                break;
            case SlaveRole:
                if (receivedMessage.startsWith(EOT)) {
                    client->role = NeutralRole;
                    DoLog(QStringLiteral("------"));
                    FlushPartialLine(*client);
                    client->ProcessInputBuffer();
                    client->role = NeutralRole;
                    if (client->HasResponse()) {
                        DoLog(QStringLiteral("Iniciando envio de resposta ao equipamento..."));
                        AContext.Pause(10);
                        client->StartTransmission();
                    } else {
                        DoLog(QStringLiteral("Finalizando recebimento de dados."));
                    }
                } else {
                    ProcessReceivedLines(*client, receivedMessage);
                    AContext.Write(QByteArrayView("\x06", 1));
                    AContext.Pause(10);
                }
                break;
            case MasterRole:
                if (receivedMessage.startsWith(ACK)) {
                    client->SendNextMessageToAnalyzer();
                } else if (receivedMessage.startsWith(NAK)) {
                    client->HandleNAK();
                } else if (receivedMessage.startsWith(ENQ) && !client->FrameWrittenInTransmission()) {
                    // Contention (ASTM E1381): both sides sent ENQ; the analyzer
                    // goes first and our answer waits for its EOT.
                    DoLog(QStringLiteral("*** ENQ do equipamento antes do primeiro quadro da resposta: "
                                         "cedendo a vez ao equipamento."));
                    client->role = NeutralRole;
                    AcknowledgeEnq(AContext, *client);
                }
                break;
            case WaitingACKRole:
                break;
            }
        } else {
            ProcessReceivedLines(*client, receivedMessage);
            if (client->HasEndOfMessage()) {
                client->ProcessInputBuffer();
                if (client->HasResponse()) {
                    client->SendResponseToAnalyzer();
                }
            } else {
                DoLog(QStringLiteral("[AVISO] Mensagem recebida do cliente %1 não contém delimitador de fim de "
                                     "mensagem. Aguardando mais dados.")
                          .arg(client->ID));
            }
        }
    } catch (const std::exception& e) {
        DoLog(QStringLiteral("[ERRO] Exception - (%1:%2): %3")
                  .arg(AContext.PeerIP(), QString::number(AContext.PeerPort()), QString::fromLocal8Bit(e.what())));
    }
}

void TConnectionHandler::AcknowledgeEnq(TTcpContext& AContext, TClient& client)
{
    AContext.Write(QByteArrayView("\x06", 1));
    client.role = SlaveRole;
}

QString TConnectionHandler::DecodeReceivedData(TClient& client, const QByteArray& pData)
{
    const int encoding = config.Snapshot()->tcpServer.encoding;
    QByteArray bytes = pData;
    if (!client.carriedBytes.isEmpty()) {
        const QByteArray carried = std::exchange(client.carriedBytes, QByteArray());
        if (CompletesCarry(encoding, carried, pData)) {
            bytes.prepend(carried);
        } else if (!pData.isEmpty() && pData.at(0) == '\x04') {
            LogEncodingWarning(QStringLiteral("incomplete character %1 at end of transmission, discarded")
                                   .arg(QString::fromLatin1(carried.toHex(' '))));
        } else {
            LogEncodingWarning(QStringLiteral("incomplete character %1").arg(QString::fromLatin1(carried.toHex(' '))));
            client.partialLine += TTextCodec::DecodeLatin1(carried);
        }
    }
    if (encoding == TTextCodec::ecUtf16 && IsControlBytes(bytes)) {
        return TTextCodec::DecodeLatin1(bytes);
    }
    if (const int tail = IncompleteTail(encoding, bytes); tail > 0) {
        client.carriedBytes = bytes.right(tail);
        bytes.chop(tail);
    }
    QString text;
    QString error;
    if (TTextCodec::DecodeBySetting(encoding, bytes, text, error)) {
        return text;
    }
    LogEncodingWarning(error);
    return TTextCodec::DecodeLatin1(bytes);
}

bool TConnectionHandler::IsEOTENQSequence(const QString& pMessage)
{
    if (pMessage.size() < 2) {
        return false;
    }
    return pMessage.contains(QString(EOT) + ENQ);
}

bool TConnectionHandler::IsControlMessage(const QString& pReceivedMessage)
{
    return pReceivedMessage.contains(ENQ) || pReceivedMessage.contains(EOT) || pReceivedMessage.contains(NAK);
}

QString TConnectionHandler::CleanLine(const QString& pLine)
{
    const qsizetype etx = pLine.indexOf(ETX);
    const QStringView kept = QStringView(pLine).first(etx >= 0 ? etx : pLine.size());
    QString line;
    line.reserve(kept.size());
    for (const QChar c : kept) {
        if (c != STX && c != EOT && c != ENQ && c != ACK && c != NAK) {
            line.append(c);
        }
    }
    return line;
}

bool TConnectionHandler::IsValidASTMPrefix(const QString& pLine)
{
    const QStringView t = TString::Trim(QStringView(pLine));
    if (t.size() < 2) {
        return false;
    }
    auto isRecordLetter = [](QChar c) { return QStringView(u"CHLMOPQR").contains(c); };
    if (IsFrameDigit(t.at(0))) {
        return t.size() >= 3 && isRecordLetter(t.at(1)) && t.at(2) == u'|';
    }
    return isRecordLetter(t.at(0)) && t.at(1) == u'|';
}

bool TConnectionHandler::AcceptLine(TClient& client, const QString& pLine)
{
    if (TString::Trim(QStringView(pLine)).isEmpty()) {
        return false;
    }
    if (IsValidASTMPrefix(pLine)) {
        client.inputBuffer.append(pLine);
        return true;
    }
    DoLog(QStringLiteral("*** [AVISO] Linha sem prefixo ASTM ignorada: %1").arg(pLine));
    return false;
}

void TConnectionHandler::ContinueOpenRecord(TClient& client, QString pPiece)
{
    if (pPiece.startsWith(LF)) {
        pPiece.remove(0, 1);
    }
    const qsizetype stx = pPiece.indexOf(STX);
    if (stx >= 0 && stx + 1 < pPiece.size() && IsFrameDigit(pPiece.at(stx + 1))) {
        client.lastFrameDigit = pPiece.at(stx + 1).digitValue();
    }
    QString text = CleanLine(pPiece);
    if (text.isEmpty()) {
        return;  // the LF of the last frame's CR LF; the continuation is still to come
    }
    if (client.openRecordFrame >= 0) {
        const int expected = (client.openRecordFrame + 1) % 8;
        if (text.at(0).digitValue() == expected) {
            text.remove(0, 1);
            client.openRecordFrame = expected;
        }
    }
    const qsizetype etb = text.indexOf(ETB);
    if (etb >= 0) {
        client.openRecord += QStringView(text).first(etb);
        return;
    }
    const QString joined = std::exchange(client.openRecord, QString()) + text;
    client.hasOpenRecord = false;
    client.openRecordFrame = -1;
    AcceptLine(client, joined);
}

void TConnectionHandler::CloseOpenRecord(TClient& client)
{
    const QString record = std::exchange(client.openRecord, QString());
    client.hasOpenRecord = false;
    client.openRecordFrame = -1;
    DoLog(QStringLiteral("*** [AVISO] Quadro intermediário sem continuação: %1").arg(record));
    AcceptLine(client, record);
}

void TConnectionHandler::ProcessReceivedLines(TClient& client, const QString& pReceivedMessage)
{
    QString data = std::exchange(client.partialLine, QString());
    data += pReceivedMessage;

    const qsizetype lastCR = data.lastIndexOf(CR);
    const QStringView rawTail = QStringView(data).sliced(lastCR + 1);
    if (HasContent(rawTail)
        && (client.transmissionMode == tmUseFlowControl || GetRecordType(CleanLine(rawTail.toString())) != u'L')) {
        client.partialLine = rawTail.toString();
        data.truncate(lastCR + 1);
    }
    if (data.isEmpty()) {
        DoLog(QStringLiteral("*** Linha incompleta no pacote. Aguardando o restante..."));
        return;
    }

    int taken = 0;
    const QStringList pieces = data.split(CR);
    for (const QString& piece : pieces) {
        if (client.hasOpenRecord) {
            ContinueOpenRecord(client, piece);
            ++taken;
            continue;
        }
        const qsizetype stx = piece.indexOf(STX);
        if (stx >= 0 && stx + 1 < piece.size() && IsFrameDigit(piece.at(stx + 1))) {
            client.lastFrameDigit = piece.at(stx + 1).digitValue();
        }
        const QString line = CleanLine(piece);
        // An intermediate frame: the record goes on in the next frame.
        if (const qsizetype etb = line.indexOf(ETB); etb >= 0) {
            client.hasOpenRecord = true;
            client.openRecord = line.first(etb);
            client.openRecordFrame = client.lastFrameDigit;
            ++taken;
            continue;
        }
        if (AcceptLine(client, line)) {
            ++taken;
        }
    }
    if (taken == 0) {
        DoLog(QStringLiteral("*** [AVISO] Nenhuma linha válida em: %1").arg(data));
    }
}

void TConnectionHandler::FlushPartialLine(TClient& client)
{
    if (!client.partialLine.isEmpty()) {
        ProcessReceivedLines(client, QString(CR));
    }
    if (client.hasOpenRecord) {
        CloseOpenRecord(client);
    }
}
