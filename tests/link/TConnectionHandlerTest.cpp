#include <atomic>
#include <optional>
#include <thread>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TConnectionHandler.h"
#include "link/TTcpContext.h"
#include "util/TTextCodec.h"

// Scripted conversations with the receive loop over a real loopback TCP
// connection. The test thread is the connection's thread: it sends the
// analyzer's bytes, runs one pass, and checks the bytes that came back, the
// role and the log lines of that pass.

namespace {

using linktest::Frame;

struct TStep
{
    QByteArray send;
    QByteArray reply;
    TRole role;
    QStringList log;  // exact lines of this pass; "%ID" is the connection's name
    std::function<void(TClient&)> before = {};
};

struct TConversation
{
    const char* name;
    int encoding;
    std::vector<TStep> steps;
    QStringList inputBuffer;
    QStringList mainBuffer;
    QString partialLine = {};
};

const QString kHyphens = QStringLiteral("-----------------------------------");
// A query reaches host query processing, which answers nothing without an
// analyzer code and drops the message.
const QString kNoAnalyzer = QStringLiteral("[ProcessQuery] Erro: Nenhum aparelho selecionado");
const QStringList kBanner = {kHyphens, QStringLiteral("** Iniciando transmissão **"), kHyphens};
const QString kIncompleteLine = QStringLiteral("*** Linha incompleta no pacote. Aguardando o restante...");
const QString kUndefined = QStringLiteral("*** ERRO: Tipo de mensagem indefinido");
const QString kIncompleteResults =
    QStringLiteral("*** Mensagem de resultados incompleta. Aguardando resto da transmissão...");
const QString kEndOfReception = QStringLiteral("Finalizando recebimento de dados.");
const QString kNoTerminator = QStringLiteral(
    "[AVISO] Mensagem recebida do cliente %ID não contém delimitador de fim de mensagem. Aguardando mais dados.");

QString In(const QByteArray& pLatin1)
{
    return QStringLiteral("<-- ") + QString::fromLatin1(pLatin1);
}

QString Out(const QByteArray& pLatin1)
{
    return QStringLiteral("--> ") + QString::fromLatin1(pLatin1);
}

QString Rejected(const char* pLine)
{
    return QStringLiteral("*** [AVISO] Linha sem prefixo ASTM ignorada: ") + QString::fromUtf8(pLine);
}

QString EncodingWarning(const char* pError)
{
    return QStringLiteral("[AVISO] Dados fora do encoding configurado (%1); lidos como ISO-8859-1.")
        .arg(QString::fromLatin1(pError));
}

QStringList operator+(const QStringList& pA, const QString& pB)
{
    QStringList all = pA;
    all.append(pB);
    return all;
}

TStep Enq()
{
    return {"\x05", "\x06", SlaveRole, kBanner + In("\x05")};
}

// Data in SlaveRole: pReply holds one ACK per complete frame (one for a chunk of plain lines).
TStep Data(const QByteArray& pBytes, const QByteArray& pReply = "\x06")
{
    return {pBytes, pReply, SlaveRole, {In(pBytes)}};
}

TStep EndOfReception(const QStringList& pProcessing)
{
    return {"\x04",
            "",
            NeutralRole,
            QStringList{In("\x04"), QStringLiteral("------")} + pProcessing + QStringList{kEndOfReception}};
}

QByteArray Utf16(const QString& pText)
{
    return TTextCodec::EncodeUtf16LE(pText);
}

const QByteArray kQuery = Frame("1H|\\^&") + Frame("2Q|1|^123") + Frame("3L|1|N");
const QByteArray kUtf16Frame = Utf16(QString::fromLatin1(Frame("1H|x")));
const QByteArray kSplitFrame = Frame("1H|\\^&|||LIS");
const QByteArray kJoao = Frame("1P|1||Jo\xC3\xA3o");
const QByteArray kNotCompleted = Frame("2C|1|\xC3X");

const TConversation kConversations[] = {
    {"LoneEnq", 20, {Enq()}, {}, {}},
    // The frame is acknowledged once, when its end has come.
    {"FrameSplitOverTwoChunks",
     20,
     {Enq(),
      {kSplitFrame.left(13), "", SlaveRole, {In(kSplitFrame.left(13)), kIncompleteLine}},
      Data(kSplitFrame.mid(13))},
     {QStringLiteral("1H|\\^&|||LIS")},
     {}},
    {"LastFrameAndEotInOneChunk",
     20,
     {Enq(), Data(Frame("1H|\\^&") + Frame("2L|1|N") + "\x04", "\x06\x06"), EndOfReception({kUndefined})},
     {},
     {QStringLiteral("1H|\\^&"), QStringLiteral("\n2L|1|N")}},
    // A byte-by-byte bridge: the frame's CR LF arrives after our ACK, with the EOT.
    {"FrameLineEndArrivingWithTheEot",
     20,
     {Enq(),
      Data(Frame("1H|\\^&").chopped(2)),
      Data(Frame("2L|1|N").chopped(2)),
      {"\r\n\x04", "", NeutralRole, {In("\r\n\x04"), QStringLiteral("------"), kUndefined, kEndOfReception}}},
     {},
     {QStringLiteral("1H|\\^&"), QStringLiteral("2L|1|N")}},
    {"EotEnqDuringATransmission",
     20,
     {Enq(),
      Data(kQuery, "\x06\x06\x06"),
      {"\x04\x05",
       "\x06",
       SlaveRole,
       QStringList{In("\x04\x05"),
                   QStringLiteral("<-- Sequencia EOT+ENQ detectada: \x04\x05"),
                   QStringLiteral("Finalizando transmissão anterior com EOT..."),
                   kNoAnalyzer}
           + kBanner + QStringLiteral("Processando ENQ para nova transmissao: \x05")}},
     {},
     {}},
    {"FramesInFrontOfEotEnqStillCount",
     20,
     {Enq(),
      Data(Frame("1H|x") + Frame("2P|1|SMP01"), "\x06\x06"),
      {Frame("3L|1|N") + "\x04\x05",
       "\x06",
       SlaveRole,
       QStringList{In(Frame("3L|1|N") + "\x04\x05"),
                   In(QByteArray("Sequencia EOT+ENQ detectada: ") + Frame("3L|1|N") + "\x04\x05"),
                   QStringLiteral("Finalizando transmissão anterior com EOT..."),
                   QStringLiteral("*** Resultado SALVO: %DIR/SMP01.astm (3 linhas)"),
                   QStringLiteral("---")}
           + kBanner + QStringLiteral("Processando ENQ para nova transmissao: \x05")}},
     {},
     {}},
    {"EnqThenEot",
     20,
     {Enq(), EndOfReception({QStringLiteral("Erro em ProcessInputBuffer: buffer principal vazio")})},
     {},
     {}},
    {"FlowControlTerminatorWaitsForItsCr",
     20,
     {Enq(), {"L|1|N", "\x06", SlaveRole, {In("L|1|N"), kIncompleteLine}}, EndOfReception({kUndefined})},
     {},
     {QStringLiteral("L|1|N")}},
    {"DirectTransmission",
     20,
     {{"H|\\^&\r", "", NeutralRole, {In("H|\\^&\r"), kNoTerminator}},
      {"Q|1|^123\r", "", NeutralRole, {In("Q|1|^123\r"), kNoTerminator}},
      // A terminator record without its CR waits: the rest of it may still come
      // (a serial line bridged to TCP hands on a byte at a time).
      {"L|1", "", NeutralRole, {In("L|1"), kIncompleteLine, kNoTerminator}},
      {"|N", "", NeutralRole, {In("|N"), kIncompleteLine, kNoTerminator}},
      // Once the line stays quiet it is taken as it stands.
      {"",
       "",
       NeutralRole,
       {QStringLiteral("*** Registro final (L) sem CR e sem novos dados em 0 ms: recebido como está."), kNoAnalyzer},
       [](TClient& pClient) { pClient.timers.unterminatedLineMs = 0; }},
      // The mode never changes: a later ENQ is no handshake and gets no ACK.
      {"\x05",
       "",
       NeutralRole,
       kBanner + QStringList{In("\x05"), QStringLiteral("*** [AVISO] Nenhuma linha válida em: \x05"), kNoTerminator}}},
     {},
     {}},
    {"LineFilter",
     20,
     {Enq(),
      {"1H|x\rH|x\r8H|x\rh|x\r1S|x\rH\r1H\r",
       "\x06",
       SlaveRole,
       {In("1H|x\rH|x\r8H|x\rh|x\r1S|x\rH\r1H\r"),
        Rejected("8H|x"),
        Rejected("h|x"),
        Rejected("1S|x"),
        Rejected("H"),
        Rejected("1H")}},
      {"S|1\r",
       "\x06",
       SlaveRole,
       {In("S|1\r"), Rejected("S|1"), QStringLiteral("*** [AVISO] Nenhuma linha válida em: S|1\r")}}},
     {QStringLiteral("1H|x"), QStringLiteral("H|x")},
     {}},
    {"EveryRecordLetterIsAccepted",
     20,
     {Enq(),
      Data("C|1\rH|1\rL|1\rM|1\rO|1\rP|1\rQ|1\rR|1\r"),
      Data(Frame("1M|1|ACME^QC") + Frame("2C|1"), "\x06\x06"),
      {"B|1\rN|1\rS|1\r",
       "\x06",
       SlaveRole,
       {In("B|1\rN|1\rS|1\r"),
        Rejected("B|1"),
        Rejected("N|1"),
        Rejected("S|1"),
        QStringLiteral("*** [AVISO] Nenhuma linha válida em: B|1\rN|1\rS|1\r")}}},
     {QStringLiteral("C|1"),
      QStringLiteral("H|1"),
      QStringLiteral("L|1"),
      QStringLiteral("M|1"),
      QStringLiteral("O|1"),
      QStringLiteral("P|1"),
      QStringLiteral("Q|1"),
      QStringLiteral("R|1"),
      QStringLiteral("1M|1|ACME^QC"),
      QStringLiteral("\n2C|1")},
     {}},
    {"IntermediateFramesAreJoined",
     20,
     {Enq(),
      {Frame("1R|1|^^^GLU|", true), "\x06", SlaveRole, {In(Frame("1R|1|^^^GLU|", true)), kIncompleteLine}},
      Data(Frame("2123|mg/dL")),
      Data(Frame("3O|1|S1|", true) + Frame("4A", true) + Frame("5B"), "\x06\x06\x06"),
      // The record ended exactly at the end of an intermediate frame: the next
      // frame begins a new record and keeps its digit.
      Data(Frame("6P|1\r", true)),
      Data(Frame("7C|1")),
      {Frame("0C|2|", true), "\x06", SlaveRole, {In(Frame("0C|2|", true)), kIncompleteLine}},
      // The digit is not the expected one: it stays, and the number is reported.
      {Frame("3x"),
       "\x06",
       SlaveRole,
       {In(Frame("3x")),
        QStringLiteral("*** [AVISO] Número de quadro fora de sequência (esperado 1, recebido 3): \x02"
                       "3x\r\x03"
                       "BB")}}},
     {QStringLiteral("1R|1|^^^GLU|123|mg/dL"),
      QStringLiteral("3O|1|S1|AB"),
      QStringLiteral("6P|1"),
      QStringLiteral("7C|1"),
      QStringLiteral("0C|2|3x")},
     {}},
    {"IntermediateFrameWithoutContinuationAtEot",
     20,
     {Enq(),
      Data(Frame("1H|x") + Frame("2R|1|^^^NA|", true), "\x06\x06"),
      EndOfReception(
          {QStringLiteral("*** [AVISO] Quadro intermediário sem continuação: \n2R|1|^^^NA|"), kIncompleteResults})},
     {},
     {QStringLiteral("1H|x"), QStringLiteral("\n2R|1|^^^NA|")}},
    // A frame that never got its end is closed by the EOT: its text, records
    // and all, is cut into lines then, the last one too.
    {"FrameWithoutEndAtEot",
     20,
     {Enq(),
      {"\x02"
       "1H|x\rXX\rP|1",
       "",
       SlaveRole,
       {In("\x02"
           "1H|x\rXX\rP|1"),
        kIncompleteLine}},
      EndOfReception({Rejected("XX"), kIncompleteResults})},
     {},
     {QStringLiteral("1H|x"), QStringLiteral("P|1")}},
    // A character cut by the end of a chunk is whole in its line; its log line
    // shows it whole when the next chunk completes it. Bytes that are no UTF-8
    // are read as ISO-8859-1 a line at a time, with the warning.
    {"Utf8CharacterSplitOverTwoChunks",
     20,
     {Enq(),
      {kJoao.left(10),
       "",
       SlaveRole,
       {In("\x02"
           "1P|1||Jo"),
        kIncompleteLine}},
      {kJoao.mid(10), "\x06", SlaveRole, {QStringLiteral("<-- ") + QString::fromUtf8(kJoao.mid(9))}},
      {kNotCompleted.left(7),
       "",
       SlaveRole,
       {In("\x02"
           "2C|1|"),
        kIncompleteLine}},
      {kNotCompleted.mid(7),
       "\x06",
       SlaveRole,
       {In(kNotCompleted.mid(7)), EncodingWarning("invalid UTF-8 continuation byte 0x58 at offset 6")}},
      {Frame("3C|1|\xE7X"),
       "\x06",
       SlaveRole,
       {In(Frame("3C|1|\xE7X")), EncodingWarning("truncated UTF-8 sequence at offset 5")}},
      // A character still incomplete at the end of the transmission is dropped.
      {"\x02"
       "4C|1|\xE2\x82",
       "",
       SlaveRole,
       {In("\x02"
           "4C|1|"),
        kIncompleteLine}},
      {"\x04",
       "",
       NeutralRole,
       {In("\x04"),
        QStringLiteral("------"),
        EncodingWarning("incomplete character e2 82 at end of transmission, discarded"),
        kIncompleteResults,
        kEndOfReception}}},
     {},
     {QStringLiteral("1P|1||João"), QStringLiteral("2C|1|ÃX"), QStringLiteral("3C|1|çX"), QStringLiteral("4C|1|")}},
    {"Utf16Link",
     30,
     {Enq(),
      {kUtf16Frame.left(7),
       "",
       SlaveRole,
       {In("\x02"
           "1H"),
        kIncompleteLine}},
      {kUtf16Frame.mid(7), "\x06", SlaveRole, {In(Frame("1H|x").mid(3))}},
      EndOfReception({kUndefined})},
     {},
     {QStringLiteral("1H|x")}},
    // ENQ, ACK, NAK and EOT stay single bytes under UTF-16, also when two arrive together.
    {"Utf16EotEnqDuringATransmission",
     30,
     {Enq(),
      {Utf16(QString::fromLatin1(kQuery)), "\x06\x06\x06", SlaveRole, {In(kQuery)}},
      {"\x04\x05",
       "\x06",
       SlaveRole,
       QStringList{In("\x04\x05"),
                   QStringLiteral("<-- Sequencia EOT+ENQ detectada: \x04\x05"),
                   QStringLiteral("Finalizando transmissão anterior com EOT..."),
                   kNoAnalyzer}
           + kBanner + QStringLiteral("Processando ENQ para nova transmissao: \x05")},
      {kUtf16Frame, "\x06", SlaveRole, {In(Frame("1H|x"))}}},
     {QStringLiteral("1H|x")},
     {}},
    // Through a serial bridge the frame's closing LF is cut in two and its
    // second byte comes with the EOT, also with EOT ENQ: the EOT ends the
    // transmission there and then.
    {"Utf16EotWithTheLastByteOfTheFrame",
     30,
     {Enq(),
      {kUtf16Frame.chopped(1), "\x06", SlaveRole, {In(Frame("1H|x").chopped(1))}},
      {QByteArray("\x00\x04", 2),
       "",
       NeutralRole,
       {QStringLiteral("<-- \n\x04"), QStringLiteral("------"), kUndefined, kEndOfReception}}},
     {},
     {QStringLiteral("1H|x")}},
    {"Utf16EotEnqWithTheLastByteOfTheFrame",
     30,
     {Enq(),
      {kUtf16Frame.chopped(1), "\x06", SlaveRole, {In(Frame("1H|x").chopped(1))}},
      {QByteArray("\x00\x04\x05", 3),
       "\x06",
       SlaveRole,
       QStringList{QStringLiteral("<-- \n\x04\x05"),
                   QStringLiteral("<-- Sequencia EOT+ENQ detectada: \n\x04\x05"),
                   QStringLiteral("Finalizando transmissão anterior com EOT..."),
                   kUndefined}
           + kBanner + QStringLiteral("Processando ENQ para nova transmissao: \x05")}},
     {},
     {QStringLiteral("1H|x")}},
    {"ContentionYieldsToTheAnalyzer",
     20,
     {Enq(),
      Data(kQuery, "\x06\x06\x06"),
      {"\x04",
       "\x05",
       MasterRole,
       {In("\x04"),
        QStringLiteral("------"),
        kNoAnalyzer,
        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
        Out("\x05")},
       [](TClient& c) {
           c.outputBuffer = {{QStringLiteral("1H|\\^&|||LIS"), QStringLiteral("2L|1|N")}};
       }},
      {"\x05",
       "\x06",
       SlaveRole,
       {In("\x05"),
        QStringLiteral("*** ENQ do equipamento antes do primeiro quadro da resposta: cedendo a vez ao "
                       "equipamento.")}},
      Data(Frame("1H|y") + Frame("2L|1|N"), "\x06\x06"),
      {"\x04",
       "\x05",
       MasterRole,
       {In("\x04"),
        QStringLiteral("------"),
        kUndefined,
        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
        Out("\x05")}},
      {"\x06", Frame("1H|\\^&|||LIS"), MasterRole, {In("\x06"), Out(Frame("1H|\\^&|||LIS"))}},
      // Once a frame is out, an ENQ is ignored.
      {"\x05", "", MasterRole, {In("\x05")}},
      {"\x06", Frame("2L|1|N"), MasterRole, {In("\x06"), Out(Frame("2L|1|N"))}},
      {"\x06", "\x04", NeutralRole, {In("\x06"), Out("\x04"), QString(), QStringLiteral("*** final de transmissão.")}}},
     {},
     {QStringLiteral("1H|y"), QStringLiteral("\n2L|1|N")}},
    {"NakInMasterRoleResendsTheFrame",
     20,
     {Enq(),
      Data(kQuery, "\x06\x06\x06"),
      {"\x04",
       "\x05",
       MasterRole,
       {In("\x04"),
        QStringLiteral("------"),
        kNoAnalyzer,
        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
        Out("\x05")},
       [](TClient& c) { c.outputBuffer = {{QStringLiteral("1H|ç")}}; }},
      {"\x06",
       Frame("1H|\xC3\xA7"),
       MasterRole,
       {In("\x06"), QStringLiteral("--> ") + QString::fromUtf8(Frame("1H|\xC3\xA7"))}},
      {"\x15",
       Frame("1H|\xC3\xA7"),
       MasterRole,
       {In("\x15"),
        QStringLiteral("*** Retransmitindo mensagem (tentativa 1/3): ") + QString::fromUtf8(Frame("1H|\xC3\xA7"))}},
      {"\x06", "\x04", NeutralRole, {In("\x06"), Out("\x04"), QString(), QStringLiteral("*** final de transmissão.")}}},
     {},
     {}},  // a NAK clears the main buffer
    // The analyzer's ENQ and its first frame in one chunk: the ENQ is
    // acknowledged, then the frame.
    {"EnqAndAFrameInOneChunk",
     20,
     {{"\x05" + Frame("1H|x"), "\x06\x06", SlaveRole, kBanner + In("\x05" + Frame("1H|x"))},
      Data(Frame("2L|1|N")),
      EndOfReception({kUndefined})},
     {},
     {QStringLiteral("1H|x"), QStringLiteral("2L|1|N")}},
    {"Utf16EnqAndAFrameInOneChunk",
     30,
     {{"\x05" + kUtf16Frame, "\x06\x06", SlaveRole, kBanner + In("\x05" + Frame("1H|x"))},
      EndOfReception({kUndefined})},
     {},
     {QStringLiteral("1H|x")}},
    // Frames are never refused, but a checksum or a number that does not match
    // is reported with the frame. Lower-case checksum digits match.
    {"ChecksumAndNumberMismatchesAreReported",
     20,
     {Enq(),
      {"\x02"
       "1H|x\r\x03"
       "00\r\n",
       "\x06",
       SlaveRole,
       {In("\x02"
           "1H|x\r\x03"
           "00\r\n"),
        QStringLiteral("*** [AVISO] Checksum divergente (recebido 00, calculado 7D): \x02"
                       "1H|x\r\x03"
                       "00")}},
      {Frame("3P|1"),
       "\x06",
       SlaveRole,
       {In(Frame("3P|1")),
        QStringLiteral("*** [AVISO] Número de quadro fora de sequência (esperado 2, recebido 3): \x02"
                       "3P|1\r\x03"
                       "40")}},
      {"\x02"
       "4C|1|Ara\xC3\xBAjo\r\x03"
       "1a\r\n",
       "\x06",
       SlaveRole,
       {QStringLiteral("<-- \x02"
                       "4C|1|Araújo\r\x03"
                       "1a\r\n")}}},
     {QStringLiteral("1H|x"), QStringLiteral("3P|1"), QStringLiteral("4C|1|Araújo")},
     {}},
    // The analyzer missed our ACK and sends the frame again: acknowledged, kept once.
    {"RepeatedFrameIsKeptOnce",
     20,
     {Enq(),
      Data(Frame("1H|x")),
      Data(Frame("2P|1|SMP01")),
      {Frame("2P|1|SMP01"),
       "\x06",
       SlaveRole,
       {In(Frame("2P|1|SMP01")),
        QStringLiteral("*** Quadro repetido pelo equipamento, confirmado sem gravar de novo: ")
            + QString::fromLatin1(Frame("2P|1|SMP01").chopped(2))}},
      Data(Frame("3L|1|N"))},
     {QStringLiteral("1H|x"), QStringLiteral("2P|1|SMP01"), QStringLiteral("3L|1|N")},
     {}},
    // A lead byte with nothing after it, in a chunk that is not cut into lines,
    // is dropped at once and cannot swallow the next header.
    {"StrayLeadByteInNeutralRole",
     20,
     {Enq(),
      EndOfReception({QStringLiteral("Erro em ProcessInputBuffer: buffer principal vazio")}),
      {"\xC3", "", NeutralRole, {EncodingWarning("incomplete character c3, discarded")}},
      Enq(),
      Data(Frame("1H|y"))},
     {QStringLiteral("1H|y")},
     {}},
    {"StrayLeadByteInMasterRole",
     20,
     {Enq(),
      Data(kQuery, "\x06\x06\x06"),
      {"\x04",
       "\x05",
       MasterRole,
       {In("\x04"),
        QStringLiteral("------"),
        kNoAnalyzer,
        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
        Out("\x05")},
       [](TClient& c) { c.outputBuffer = {{QStringLiteral("1H|\\^&|||LIS")}}; }},
      {"\x06\xC3",
       Frame("1H|\\^&|||LIS"),
       MasterRole,
       {In("\x06"), Out(Frame("1H|\\^&|||LIS")), EncodingWarning("incomplete character c3, discarded")}},
      {"\x06", "\x04", NeutralRole, {In("\x06"), Out("\x04"), QString(), QStringLiteral("*** final de transmissão.")}},
      Enq(),
      Data(Frame("1H|y"))},
     {QStringLiteral("1H|y")},
     {}},
    // The answer was prepared before yielding to the analyzer; an encoding saved
    // meanwhile changes neither its bytes nor its checksum.
    {"ContentionWithAnEncodingChangeInBetween",
     20,
     {Enq(),
      Data(kQuery, "\x06\x06\x06"),
      {"\x04",
       "\x05",
       MasterRole,
       {In("\x04"),
        QStringLiteral("------"),
        kNoAnalyzer,
        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
        Out("\x05")},
       [](TClient& c) { c.outputBuffer = {{QStringLiteral("1H|ç")}}; }},
      {"\x05",
       "\x06",
       SlaveRole,
       {In("\x05"),
        QStringLiteral("*** ENQ do equipamento antes do primeiro quadro da resposta: cedendo a vez ao "
                       "equipamento.")},
       [](TClient& c) {
           TConfigValues values = *c.config.Snapshot();
           values.tcpServer.encoding = 40;
           c.config.Publish(values);
       }},
      Data(Frame("1H|y") + Frame("2L|1|N"), "\x06\x06"),
      {"\x04",
       "\x05",
       MasterRole,
       {In("\x04"),
        QStringLiteral("------"),
        kUndefined,
        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
        Out("\x05")}},
      {"\x06",
       Frame("1H|\xC3\xA7"),
       MasterRole,
       {In("\x06"), QStringLiteral("--> ") + QString::fromUtf8(Frame("1H|\xC3\xA7"))}},
      {"\x06", "\x04", NeutralRole, {In("\x06"), Out("\x04"), QString(), QStringLiteral("*** final de transmissão.")}}},
     {},
     {QStringLiteral("1H|y"), QStringLiteral("\n2L|1|N")}},
    // After a contention the analyzer sends its ENQ again: the start of its transmission.
    {"RepeatedContentionEnq",
     20,
     {Enq(),
      Data(kQuery, "\x06\x06\x06"),
      {"\x04",
       "\x05",
       MasterRole,
       {In("\x04"),
        QStringLiteral("------"),
        kNoAnalyzer,
        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
        Out("\x05")},
       [](TClient& c) { c.outputBuffer = {{QStringLiteral("1H|\\^&|||LIS")}}; }},
      {"\x05",
       "\x06",
       SlaveRole,
       {In("\x05"),
        QStringLiteral("*** ENQ do equipamento antes do primeiro quadro da resposta: cedendo a vez ao "
                       "equipamento.")}},
      {"\x05",
       "\x06",
       SlaveRole,
       {In("\x05"), QStringLiteral("*** ENQ repetido pelo equipamento: confirmado de novo.")}},
      Data(Frame("1H|y")),
      Data(Frame("2L|1|N"))},
     {QStringLiteral("1H|y"), QStringLiteral("2L|1|N")},
     {}},
    {"NulFloodIsIgnored", 20, {{QByteArray(4096, '\0'), "", NeutralRole, {}}, Enq()}, {}, {}},
};

void PrintTo(const TConversation& pConversation, std::ostream* pOut)
{
    *pOut << pConversation.name;
}

class TConnectionHandlerTest : public ::testing::TestWithParam<TConversation>
{};

TEST_P(TConnectionHandlerTest, Conversation)
{
    const TConversation& c = GetParam();
    linktest::TResultsConfig setup;
    ASSERT_TRUE(setup.folder.isValid());
    const QTemporaryDir& results = setup.folder;
    TConfigJson& config = setup.config;
    TConfigValues values = *config.Snapshot();
    values.tcpServer.encoding = c.encoding;
    config.Publish(values);
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler(log.Function(), config, nullptr, dbLock);
    linktest::TTcpPair pair = linktest::MakeTcpPair();
    TTcpContext& context = *pair.context;
    const QString id = QStringLiteral("127.0.0.1:%1").arg(context.PeerPort());

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const TStep& step = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        if (step.before) {
            ASSERT_NE(context.Data(), nullptr);
            step.before(*context.Data());
        }
        linktest::SendAll(pair.analyzer, step.send);
        handler.TCPServerExecute(context);
        ASSERT_NE(context.Data(), nullptr);
        EXPECT_EQ(linktest::ReadAvailable(pair.analyzer), step.reply);
        EXPECT_EQ(context.Data()->role, step.role);
        QStringList expected = step.log;
        expected.replaceInStrings(QStringLiteral("%ID"), id);
        expected.replaceInStrings(QStringLiteral("%DIR"), results.path());
        EXPECT_EQ(log.Take(), expected);
    }
    const TClient& client = *context.Data();
    EXPECT_EQ(client.ID, id);
    EXPECT_EQ(client.inputBuffer, c.inputBuffer);
    EXPECT_EQ(client.mainBuffer, c.mainBuffer);
    EXPECT_EQ(client.partialLine, c.partialLine);
}

INSTANTIATE_TEST_SUITE_P(Table, TConnectionHandlerTest, ::testing::ValuesIn(kConversations), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// A connection handler with the default configuration and no database, and
// a loopback connection whose analyzer side the test drives.
struct THandlerOnLoopback
{
    TConfigJson config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler{log.Function(), config, nullptr, dbLock};
    linktest::TTcpPair pair = linktest::MakeTcpPair();
};

TEST(TConnectionHandlerModesTest, FirstChunksFixTheModesForGood)
{
    THandlerOnLoopback loopback;
    TConnectionHandler& handler = loopback.handler;
    linktest::TTcpPair& pair = loopback.pair;
    TTcpContext& context = *pair.context;

    linktest::SendAll(pair.analyzer, "\x05");
    handler.TCPServerExecute(context);
    const TClient& client = *context.Data();
    EXPECT_EQ(client.transmissionMode, tmUseFlowControl);
    EXPECT_EQ(client.messageDelimiterMode, mdmNone);
    EXPECT_EQ(client.messageFormat, mfUndefined);
    linktest::SendAll(pair.analyzer, "1H|x");
    handler.TCPServerExecute(context);
    EXPECT_EQ(client.messageFormat, mfSingleLine);
    linktest::SendAll(pair.analyzer, Frame("2L|1"));
    handler.TCPServerExecute(context);
    EXPECT_EQ(client.messageDelimiterMode, mdmSTXETX);
    EXPECT_EQ(client.messageFormat, mfSingleLine);
    linktest::SendAll(pair.analyzer, "\x04");
    handler.TCPServerExecute(context);
    EXPECT_EQ(client.transmissionMode, tmUseFlowControl);
    EXPECT_EQ(client.messageDelimiterMode, mdmSTXETX);
}

TEST(TConnectionHandlerModesTest, FirstDataChunkFixesTheMessageFormat)
{
    struct TCase
    {
        const char* name;
        std::vector<QByteArray> chunks;
        TMessageFormat format;
    };
    const TCase cases[] = {
        {"record with CR", {"H|x\r"}, mfMultiLine},
        {"record without CR", {"H|x"}, mfSingleLine},
        {"a later chunk with CR", {"H|x", "\rL|1\r"}, mfSingleLine},
        {"later chunk without CR", {"H|x\r", "L|1"}, mfMultiLine},
        {"frame after ENQ", {"\x05", Frame("1H|x")}, mfMultiLine},
        // A chunk with ENQ, EOT or NAK in it does not count, whatever else it holds.
        {"frame and EOT together", {"\x05", Frame("1H|x") + "\x04", "2L|1"}, mfSingleLine},
        {"control characters only", {"\x05", "\x04"}, mfUndefined},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        THandlerOnLoopback loopback;
        TConnectionHandler& handler = loopback.handler;
        linktest::TTcpPair& pair = loopback.pair;
        TTcpContext& context = *pair.context;
        for (const QByteArray& chunk : c.chunks) {
            linktest::SendAll(pair.analyzer, chunk);
            handler.TCPServerExecute(context);
        }
        ASSERT_NE(context.Data(), nullptr);
        EXPECT_EQ(context.Data()->messageFormat, c.format);
    }
}

TEST(TConnectionHandlerEventsTest, ConnectDisconnectAndErrorLines)
{
    THandlerOnLoopback loopback;
    linktest::TLogRecorder& log = loopback.log;
    TConnectionHandler& handler = loopback.handler;
    linktest::TTcpPair& pair = loopback.pair;
    TTcpContext& context = *pair.context;
    const QString id = QStringLiteral("127.0.0.1:%1").arg(context.PeerPort());

    handler.TCPServerConnect(context);
    handler.TCPServerException(context, QStringLiteral("boom"));
    handler.TCPServerListenException(QStringLiteral("accept failed"));
    // A record left open and a carried byte are reported when the connection closes.
    linktest::SendAll(pair.analyzer, "\x05");
    handler.TCPServerExecute(context);
    linktest::SendAll(pair.analyzer,
                      Frame("1R|1|", true)
                          + "\x02"
                            "2a\xC3");
    handler.TCPServerExecute(context);
    log.Take();
    handler.TCPServerDisconnect(context);
    EXPECT_EQ(log.Lines().mid(0, 4),
              (QStringList{kHyphens,
                           QStringLiteral("Nova conexão: ") + id,
                           QStringLiteral("*** TCPServerException: boom"),
                           QStringLiteral("*** TCPServerListenException: accept failed")}));
    EXPECT_EQ(log.Take(),
              (QStringList{QStringLiteral("*** [AVISO] Quadro intermediário sem continuação: 1R|1|"),
                           EncodingWarning("incomplete character c3 at disconnection, discarded"),
                           QStringLiteral("Conexão encerrada: ") + id}));
}

}  // namespace

namespace {

// A recorded transmission replayed write by write, as the analyzer sends it:
// each control character alone, each frame alone, waiting for the ACK.
TEST(TConnectionHandlerTranscriptTest, ReplaysAResultTransmission)
{
    QFile transcript(QStringLiteral(QUILLON_TEST_DATA_DIR "/link/results-etb-utf8.astm"));
    QFile expected(QStringLiteral(QUILLON_TEST_DATA_DIR "/link/results-etb-utf8.lines"));
    ASSERT_TRUE(transcript.open(QIODevice::ReadOnly));
    ASSERT_TRUE(expected.open(QIODevice::ReadOnly));
    const QByteArray bytes = transcript.readAll();
    QStringList lines = QString::fromUtf8(expected.readAll()).split(u'\n');
    lines.removeAll(QString());

    linktest::TResultsConfig setup;
    ASSERT_TRUE(setup.folder.isValid());
    const QTemporaryDir& results = setup.folder;
    TConfigJson& config = setup.config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler(log.Function(), config, nullptr, dbLock);
    linktest::TTcpPair pair = linktest::MakeTcpPair();
    TTcpContext& context = *pair.context;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype end = bytes.at(at) == '\x02' ? bytes.indexOf('\n', at) + 1 : at + 1;
        const QByteArray write = bytes.mid(at, end - at);
        at = end;
        linktest::SendAll(pair.analyzer, write);
        handler.TCPServerExecute(context);
        EXPECT_EQ(linktest::ReadAvailable(pair.analyzer), write == "\x04" ? QByteArray() : QByteArray("\x06"));
    }
    // The complete message is saved, line for line, and leaves the main buffer.
    EXPECT_TRUE(context.Data()->mainBuffer.isEmpty());
    QFile saved(results.path() + QStringLiteral("/12345.astm"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    QByteArray content;
    for (const QString& line : std::as_const(lines)) {
        content += TTextCodec::EncodeAnsi(line) + "\r\n";
    }
    EXPECT_EQ(saved.readAll(), content);
    EXPECT_EQ(context.Data()->role, NeutralRole);
    EXPECT_TRUE(log.Lines().filter(QStringLiteral("[AVISO]")).isEmpty());
    EXPECT_EQ(log.Lines().last(), QStringLiteral("Finalizando recebimento de dados."));
}

}  // namespace

namespace {

TEST(TConnectionHandlerEventsTest, AFailedWriteIsLoggedAndThePassEndsNormally)
{
    THandlerOnLoopback loopback;
    linktest::TLogRecorder& log = loopback.log;
    TConnectionHandler& handler = loopback.handler;
    linktest::TTcpPair& pair = loopback.pair;
    TTcpContext& context = *pair.context;
    const QString id = QStringLiteral("127.0.0.1:%1").arg(context.PeerPort());

    // The analyzer sends ENQ and resets the connection at once: the ENQ is
    // still read, and the ACK cannot be written.
    linktest::SendAll(pair.analyzer, "\x05");
    const linger abort{1, 0};
    setsockopt(pair.analyzer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(std::exchange(pair.analyzer, -1));
    handler.TCPServerExecute(context);

    const QStringList lines = log.Lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.mid(0, 4), kBanner + In("\x05"));
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("[ERRO] Exception - (%1): send: ").arg(id)))
        << lines.last().toStdString();
    // The connection is seen as closed at the next pass; nothing spins.
    handler.TCPServerExecute(context);
    EXPECT_FALSE(context.Connected());
}

// What a peer has sent beyond kMaxChunkBytes waits for the next pass, and is
// taken whole there.
TEST(TConnectionHandlerEventsTest, APassReadsAtMostItsChunk)
{
    THandlerOnLoopback loopback;
    TTcpContext& context = *loopback.pair.context;
    const QByteArray line = "R|1|" + QByteArray(100 * 1024, 'x') + "\r";
    linktest::SendAll(loopback.pair.analyzer, line);
    const auto end = std::chrono::steady_clock::now() + linktest::kDeadline;
    while (context.BytesBuffered() < line.size() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(context.BytesBuffered(), line.size());
    QList<qsizetype> chunks;
    while (context.BytesBuffered() > 0) {
        loopback.handler.TCPServerExecute(context);
    }
    for (const QString& logged : loopback.log.Take()) {
        if (logged.startsWith(QStringLiteral("<-- "))) {
            chunks.append(logged.size() - 4);
        }
    }
    EXPECT_EQ(chunks,
              (QList<qsizetype>{TConnectionHandler::kMaxChunkBytes, line.size() - TConnectionHandler::kMaxChunkBytes}));
    ASSERT_NE(context.Data(), nullptr);
    EXPECT_EQ(context.Data()->inputBuffer, QStringList{QString::fromLatin1(line.chopped(1))});
}

// A long burst of ENQs (line noise, an analyzer that repeats its ENQ without
// waiting) is confirmed ENQ by ENQ in the passes that read it, without a call
// level or a copy of the chunk per ENQ: it once overflowed the stack.
TEST(TConnectionHandlerEventsTest, ALongBurstOfEnqsIsConfirmedEnqByEnq)
{
    constexpr int kBurst = 200000;
    THandlerOnLoopback loopback;
    linktest::TLogRecorder& log = loopback.log;
    TConnectionHandler& handler = loopback.handler;
    linktest::TTcpPair& pair = loopback.pair;
    TTcpContext& context = *pair.context;
    linktest::SendAll(pair.analyzer, "\x05");
    handler.TCPServerExecute(context);
    ASSERT_EQ(linktest::ReadAvailable(pair.analyzer), "\x06");

    const QString repeated = QStringLiteral("*** ENQ repetido pelo equipamento: confirmado de novo.");
    QByteArray acks;
    std::thread analyzer([&] {
        linktest::SendAll(pair.analyzer, QByteArray(kBurst, '\x05'));
        acks = linktest::ReadExactly(pair.analyzer, kBurst);
    });
    const auto end = std::chrono::steady_clock::now() + linktest::kDeadline;
    while (log.Count(repeated) < kBurst && std::chrono::steady_clock::now() < end) {
        handler.TCPServerExecute(context);
    }
    analyzer.join();
    EXPECT_EQ(log.Count(repeated), kBurst);
    EXPECT_EQ(acks, QByteArray(kBurst, '\x06'));
    ASSERT_NE(context.Data(), nullptr);
    EXPECT_EQ(context.Data()->role, SlaveRole);

    // The transmission goes on.
    linktest::SendAll(pair.analyzer, Frame("1H|x"));
    handler.TCPServerExecute(context);
    EXPECT_EQ(linktest::ReadAvailable(pair.analyzer), "\x06");
    EXPECT_EQ(context.Data()->inputBuffer, QStringList{QStringLiteral("1H|x")});
}

// A peer that sends a line without end: the line is kept up to kMaxLineUnits
// units, dropped with what follows of it up to its CR once it grows past that,
// whatever chunks it comes in, and the records after it are taken as usual. The bytes go in 64 KB chunks
// from another thread, as a fast peer writes them.
struct TLongLine
{
    const char* name;
    QByteArray bytes;
    QStringList inputBuffer;
    QStringList warnings;            // lines of the log that start with "*** [AVISO]", in order
    std::optional<QByteArray> acks;  // what the analyzer receives; not looked at when absent
};

QByteArray Filler(qsizetype pCount)
{
    return QByteArray(pCount, 'x');
}

std::vector<TLongLine> LongLines()
{
    const qsizetype max = kMaxLineUnits;
    const QString droppedLine = QStringLiteral("*** [AVISO] Linha com mais de 1048576 caracteres descartada. Início: ");
    const QString endOfLine = QStringLiteral("*** [AVISO] Fim da linha descartada: %1 caracteres ignorados.");
    const QString droppedFrame =
        QStringLiteral("*** [AVISO] Quadro com mais de 4194304 caracteres descartado. Início: ");
    const QString endOfFrame = QStringLiteral("*** [AVISO] Fim do quadro descartado: %1 caracteres ignorados.");
    const QByteArray record = "R|1|" + Filler(max - 4);
    const QByteArray longRecord = "2R|1|" + Filler(max + 1000);
    const QByteArray longFrameText = "2R|1|" + Filler(kMaxFrameUnits + 1000);
    const QByteArray shown = longFrameText.left(80);
    return {
        {"AtTheLimitIsKeptWhole",
         "H|x\r" + record + "\rQ|1\r",
         {QStringLiteral("H|x"), QString::fromLatin1(record), QStringLiteral("Q|1")},
         {},
         ""},
        {"OneUnitOverTheLimitIsDropped",
         "H|x\r" + record + "x\rQ|1\r",
         {QStringLiteral("H|x"), QStringLiteral("Q|1")},
         {droppedLine + QString::fromLatin1(record.left(80)), endOfLine.arg(max + 1)},
         ""},
        {"PastTheLimitIsDroppedUpToItsCR",
         "H|x\r" + record + Filler(3 * max) + "\rQ|1\r",
         {QStringLiteral("H|x"), QStringLiteral("Q|1")},
         {droppedLine + QString::fromLatin1(record.left(80)), endOfLine.arg(4 * max)},
         ""},
        // The end of the transmission ends a line being dropped.
        {"EndOfTransmissionEndsADroppedLine",
         "\x05R|1|" + Filler(max + 10) + "\x04",
         {},
         {droppedLine + QString::fromLatin1(("R|1|" + Filler(76))), endOfLine.arg(max + 14)},
         std::nullopt},
        // A frame may carry a whole message: a record of it longer than a line
        // may be is dropped, the other records stay.
        {"FrameWithARecordPastTheLineLimit",
         "\x05" + linktest::Frame("1H|x") + linktest::Frame(longRecord + "\rL|1|N"),
         {QStringLiteral("1H|x"), QStringLiteral("L|1|N")},
         {droppedLine + QString::fromLatin1(longRecord.left(80)), endOfLine.arg(longRecord.size())},
         "\x06\x06\x06"},
        {"FramePastTheFrameLimitIsDroppedAndAcknowledgedOnce",
         "\x05" + linktest::Frame("1H|x") + linktest::Frame(longFrameText) + linktest::Frame("3L|1|N"),
         {QStringLiteral("1H|x"), QStringLiteral("3L|1|N")},
         {droppedFrame + QString::fromLatin1(shown), endOfFrame.arg(longFrameText.size() + 1)},
         "\x06\x06\x06\x06"},
        // The record that intermediate frames carry is dropped whole: what came
        // before the long frame and what its next frame brings.
        {"IntermediateFramePastTheFrameLimit",
         "\x05" + linktest::Frame("1R|1|a", true) + linktest::Frame(longFrameText, true) + linktest::Frame("3b|c")
             + linktest::Frame("4L|1|N"),
         {QStringLiteral("4L|1|N")},
         {droppedFrame + QString::fromLatin1(shown),
          endOfFrame.arg(longFrameText.size()),
          droppedLine + QStringLiteral("1R|1|a"),
          endOfLine.arg(9)},
         "\x06\x06\x06\x06\x06"},
        // A frame that never gets its ETX ends at the next frame's STX.
        {"FrameWithoutEndPastTheFrameLimit",
         "\x05" + linktest::Frame("1H|x") + "\x02" + longFrameText + "\r" + linktest::Frame("3L|1|N"),
         {QStringLiteral("1H|x"), QStringLiteral("3L|1|N")},
         {droppedFrame + QString::fromLatin1(shown), endOfFrame.arg(longFrameText.size() + 1)},
         "\x06\x06\x06"},
        {"EndOfTransmissionEndsADroppedFrame",
         "\x05\x02" + longFrameText + "\x04",
         {},
         {droppedFrame + QString::fromLatin1(shown), endOfFrame.arg(longFrameText.size())},
         "\x06"},
    };
}

class TConnectionHandlerLongLineTest : public ::testing::TestWithParam<TLongLine>
{};

TEST_P(TConnectionHandlerLongLineTest, KeptUpToTheLimit)
{
    const TLongLine& c = GetParam();
    THandlerOnLoopback loopback;
    linktest::TLogRecorder& log = loopback.log;
    TConnectionHandler& handler = loopback.handler;
    linktest::TTcpPair& pair = loopback.pair;
    TTcpContext& context = *pair.context;
    // An EOT comes after the analyzer has had every acknowledgement: once
    // all else is read.
    const bool eot = c.bytes.endsWith('\x04');
    const QByteArray data = eot ? c.bytes.chopped(1) : c.bytes;
    std::atomic<bool> sent{false};
    std::thread analyzer([&] {
        for (qsizetype at = 0; at < data.size(); at += 64 * 1024) {
            linktest::SendAll(pair.analyzer, data.mid(at, 64 * 1024));
        }
        sent = true;
    });
    bool eotSent = !eot;
    qsizetype longestKept = 0;
    const auto end = std::chrono::steady_clock::now() + linktest::kDeadline;
    auto done = [&] {
        return context.Data() != nullptr && context.Data()->inputBuffer.size() >= c.inputBuffer.size()
               && (c.warnings.isEmpty() || log.Count(c.warnings.back()) > 0);
    };
    while (std::chrono::steady_clock::now() < end && !done()) {
        if (!eotSent && sent && context.BytesBuffered() == 0) {
            linktest::SendAll(pair.analyzer, "\x04");
            eotSent = true;
        }
        handler.TCPServerExecute(context);
        if (context.Data() != nullptr) {
            longestKept = std::max(longestKept, context.Data()->partialLine.size());
        }
    }
    analyzer.join();
    const QByteArray acks = linktest::ReadAvailable(pair.analyzer);
    if (c.acks) {
        EXPECT_EQ(acks, *c.acks);
    }
    ASSERT_NE(context.Data(), nullptr);
    // A frame's closing LF read with the next frame stays in front of its
    // record; that is no matter here.
    QStringList taken = context.Data()->inputBuffer;
    for (QString& line : taken) {
        line = line.trimmed();
    }
    EXPECT_EQ(taken, c.inputBuffer);
    EXPECT_TRUE(context.Data()->partialLine.isEmpty());
    EXPECT_FALSE(context.Data()->receive.cutter.DiscardingLine());
    EXPECT_LE(longestKept, kMaxLineUnits);
    QStringList warnings;
    qsizetype longestChunk = 0;
    for (const QString& line : log.Take()) {
        if (line.startsWith(QStringLiteral("*** [AVISO]"))) {
            warnings.append(line);
        } else if (line.startsWith(QStringLiteral("<-- "))) {
            longestChunk = std::max(longestChunk, line.size() - 4);
        }
    }
    // A pass reads at most kMaxChunkBytes of what the peer has sent.
    EXPECT_LE(longestChunk, TConnectionHandler::kMaxChunkBytes);
    EXPECT_EQ(warnings, c.warnings);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         TConnectionHandlerLongLineTest,
                         ::testing::ValuesIn(LongLines()),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

}  // namespace
