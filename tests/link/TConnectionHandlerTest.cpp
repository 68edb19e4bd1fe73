/*
 * Drives TConnectionHandler pass by pass over a real loopback connection and compares the reply
 * bytes, the role and the log lines with what is expected. Most cases are rows of a table: a row's
 * steps share one connection and one client, so the role, the frame numbers and the tolerance for
 * odd checksums carry over from step to step, and their order counts. The client's buffers are
 * compared after the last step. The tests after the table look at the modes, disconnection, a
 * failed write and large input; where the input is larger than socket buffers may hold, a second
 * thread sends it while the test thread runs the passes.
 */
#include <atomic>
#include <optional>
#include <thread>

#include <QFile>
#include <QRegularExpression>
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

// One send, one pass, and what must hold right after that pass. Rows fill it with designated
// initializers, which C++ wants in declaration order, so moving a field here breaks the rows. The
// before field stands last with a default, which lets most rows leave it out.
struct TStep
{
    // May be empty: the pass then runs with no new data. DirectTransmission uses that to have the
    // line that stayed quiet taken as it stands.
    QByteArray send;
    // Compared whole with what the analyzer can read after the pass, so an ACK too many fails a
    // step just as a missing one does.
    QByteArray reply;
    // The role once the pass is over. A pass may go through others on the way: an EOT and ENQ in
    // one chunk ends the old transmission and starts a new one, and the step still sees SlaveRole
    // before and after.
    TRole role;
    QStringList log;  // exact lines of this pass; "%ID" is the connection's name
    // Runs on the test thread before the step's bytes are sent, to put the client into a state the
    // bytes alone don't lead to: an answer waiting, a timer at 0, another encoding. The client is
    // made by a pass, so the first step of a row can't have one.
    std::function<void(TClient&)> before = {};
};

// A row of the table. The steps are checked one at a time, while the buffers below are looked at
// once, after the last step; a row that needs to see a buffer halfway has to end there.
struct TConversation
{
    // Becomes the last part of the test's name, so it must be unique in its table and made of
    // letters, digits and underscores, or GoogleTest refuses it.
    const char* name;
    // Published in the configuration before the first pass. A row that changes the encoding later
    // does so from a step's before function.
    TTextCodec::TEncodingCode encoding;
    std::vector<TStep> steps;
    // Lines taken from the link whose transmission is still open. The EOT hands them on, so a row
    // that ends with a processed EOT expects none here.
    QStringList inputBuffer;
    // Lines left over after a message was looked at: an undefined message and incomplete results
    // stay, while a saved result and a query that was dealt with leave it empty.
    QStringList mainBuffer;
    // The text of a line still waiting for its end. No row sets it, so each conversation has to
    // end with no line left open.
    QString partialLine = {};
};

// Frames the banner of a new transmission on both sides, and also comes alone before the line of a
// new connection.
const QString kHyphens = QStringLiteral("-----------------------------------");
// A query reaches host query processing, which answers nothing without an
// analyzer code and drops the message.
const QString kNoAnalyzer = QStringLiteral("[ProcessQuery] Erro: Nenhum aparelho selecionado");
// Where it stands among a pass's lines tells how the ENQ was met. An ENQ that opens a transmission
// logs it before the chunk's own line; an ENQ behind an EOT logs it after the chunk's line and
// after the old transmission has been finished.
const QStringList kBanner = {kHyphens, QStringLiteral("** Iniciando transmissão **"), kHyphens};
// Logged for each frame or chunk that leaves a record open, not once a pass: three frames in one
// chunk, two of them intermediate, give it twice.
const QString kIncompleteLine = QStringLiteral("*** Linha incompleta no pacote. Aguardando o restante...");
// What a message of a header and a terminator alone gets, as it has no record that tells its kind.
// Such messages let a row end a transmission without a database or a saved file, and their lines
// stay in the main buffer for the final check.
const QString kUndefined = QStringLiteral("*** ERRO: Tipo de mensagem indefinido");
// What a message known to be results gets when it has no terminator; its lines stay in the main
// buffer. "1H|x" followed by an unfinished "2R|1|^^^NA|" is such a message, the record R making it
// results.
const QString kIncompleteResults =
    QStringLiteral("*** Mensagem de resultados incompleta. Aguardando resto da transmissão...");
// Closes the pass of an EOT when no answer waits to be sent. With an answer waiting the pass logs
// the start of the sending in its place, and with an ENQ right behind the EOT this line does not
// come at all.
const QString kEndOfReception = QStringLiteral("Finalizando recebimento de dados.");
// Comes in the conversation that begins without an ENQ, after each chunk that brings no complete
// terminator. The name of the connection holds a port known only at run time, hence the
// placeholder.
const QString kNoTerminator = QStringLiteral(
    "[AVISO] Mensagem recebida do cliente %ID não contém delimitador de fim de mensagem. Aguardando mais dados.");

// Gives each byte the character of the same value, so control characters appear in the log line as
// themselves. It fits ASCII text and lines read as ISO-8859-1. A valid UTF-8 character would come
// out as two characters here, so the rows with such text build their line with fromUtf8 instead.
QString In(const QByteArray& pLatin1)
{
    return QStringLiteral("<-- ") + QString::fromLatin1(pLatin1);
}

// The line of a first sending, with the same byte-to-character rule as In. A frame sent again
// after a NAK has a log line of its own, with the number of the attempt.
QString Out(const QByteArray& pLatin1)
{
    return QStringLiteral("--> ") + QString::fromLatin1(pLatin1);
}

// One such line comes for each line refused, in the order of the chunk. A refused line does not
// change the answer: in LineFilter the chunk "S|1" holds no valid line at all and still gets its
// ACK.
QString Rejected(const char* pLine)
{
    return QStringLiteral("*** [AVISO] Linha sem prefixo ASTM ignorada: ") + QString::fromUtf8(pLine);
}

// The decoder's text names a byte and its offset in the line, counted without the STX. In
// "2C|1|\xC3X" the lead byte C3 is at offset 5 and the X after it, 0x58, at offset 6, which is the
// one reported as no continuation byte.
QString EncodingWarning(const char* pError)
{
    return QStringLiteral("[AVISO] Dados fora do encoding configurado (%1); lidos como ISO-8859-1.")
        .arg(QString::fromLatin1(pError));
}

// Lets a row put a single line behind a list such as kBanner. It works on a copy, as the lists on
// the left are constants shared by many rows.
QStringList operator+(const QStringList& pA, const QString& pB)
{
    QStringList all = pA;
    all.append(pB);
    return all;
}

// An ENQ that opens a transmission: acknowledged, with the banner. It does not fit an ENQ met
// while an answer is about to go out, nor one repeated in SlaveRole; those get their ACK without a
// banner and with a log line of their own.
TStep Enq()
{
    return {.send = "\x05", .reply = "\x06", .role = SlaveRole, .log = kBanner + In("\x05")};
}

// Data in SlaveRole: pReply holds one ACK per complete frame (one for a chunk of plain lines).
TStep Data(const QByteArray& pBytes, const QByteArray& pReply = "\x06")
{
    // The chunk's line is the whole expected log, so each step made here also checks that nothing
    // was warned about. An empty pReply stands for a frame whose closing CR LF has not come yet:
    // it is answered later, by the pass that sees it end.
    return {.send = pBytes, .reply = pReply, .role = SlaveRole, .log = {In(pBytes)}};
}

// An EOT gets no answer of its own, and pProcessing holds just the lines that dealing with the
// message gives between the two fixed ones. Use it where no answer is waiting, as the role would
// otherwise become MasterRole.
TStep EndOfReception(const QStringList& pProcessing)
{
    return {.send = "\x04",
            .reply = "",
            .role = NeutralRole,
            .log = QStringList{In("\x04"), QStringLiteral("------")} + pProcessing + QStringList{kEndOfReception}};
}

// Two bytes a unit, the low byte first. It is for frames only: the rows send ENQ and EOT as single
// bytes under UTF-16 too.
QByteArray Utf16(const QString& pText)
{
    return TTextCodec::EncodeUtf16LE(pText);
}

// The frame with the checksum digits given in place of its own.
QByteArray WithChecksum(const QByteArray& pText, const QByteArray& pChecksum)
{
    // The sum behind the digits runs from after the STX up to and including the ETX, and its low
    // byte is written in hexadecimal. For "1H|x": 31 + 48 + 7C + 78 + 0D + 03 = 17D, so 7D. Under
    // UTF-8 it counts the bytes on the wire, so a letter such as ú adds both C3 and BA.
    return "\x02" + pText + "\r\x03" + pChecksum + "\r\n";
}

// The received digits appear twice, in the brackets and at the end of the frame as shown, which
// the log gives without its CR LF. The four texts go into one arg call: it replaces all places at
// once, so a percent sign in a text is not taken for a place. With pRefused left empty it is the
// line of a frame accepted in spite of its checksum.
QString Checksum(const char* pText, const char* pReceived, const char* pComputed, const char* pRefused = "")
{
    return QStringLiteral("*** [AVISO] Checksum divergente (recebido %1, calculado %2)%3: \x02%4\r\x03%1")
        .arg(QString::fromLatin1(pReceived),
             QString::fromLatin1(pComputed),
             QString::fromLatin1(pRefused),
             QString::fromLatin1(pText));
}

// Goes with a NAK as the step's reply. The frame's text must not be kept then, since the analyzer
// is expected to send it again.
QString RefusedChecksum(const char* pText, const char* pReceived, const char* pComputed)
{
    return Checksum(pText, pReceived, pComputed, ", quadro recusado (NAK)");
}

// Logged at the second arrival of a frame with the same wrong digits, the one that is accepted;
// the frame follows after a colon. From then on the connection takes a mismatch at its first
// arrival, with the plain Checksum line and an ACK.
const QString kOwnChecksums = QStringLiteral(
    "*** [AVISO] Quadro repetido com o mesmo checksum divergente: o equipamento calcula o checksum a seu modo; quadro "
    "aceito, e nesta conexão checksums divergentes passam a ser apenas avisados");
// The counterpart for frame numbers. When the accepted frame continues an open record, its digit
// is kept as text, because it cannot be told from the record's own: "0C|2|" followed by the frame
// "3x", where 1 was due, becomes "0C|2|3x".
const QString kOwnNumbers = QStringLiteral(
    "*** [AVISO] Quadro repetido com o mesmo número fora de sequência: o equipamento numera os quadros a seu modo; "
    "quadro aceito, e nesta conexão números fora de sequência passam a ser apenas avisados");

// A full query in three frames, hence three ACKs. At the EOT it is dropped with one log line and
// leaves the main buffer empty, which makes it a quiet way to reach the point where a waiting
// answer starts to go out.
const QByteArray kQuery = Frame("1H|\\^&") + Frame("2Q|1|^123") + Frame("3L|1|N");
// Eleven units, so 22 bytes. The first 7 bytes are the STX, "1H" and half of the "|": the log of
// that chunk shows three characters, and the half unit waits for the next chunk. Without its last
// byte the frame lacks the high half of its LF. That byte is a NUL, so the rows that send it with
// an EOT give the length, as a QByteArray made from a plain literal would end at it.
const QByteArray kUtf16Frame = Utf16(QString::fromLatin1(Frame("1H|x")));
// The text has 12 characters, so a cut after 13 bytes takes the STX and all of the text but none
// of its CR. The record looks complete there and still must not be acknowledged.
const QByteArray kSplitFrame = Frame("1H|\\^&|||LIS");
// The byte C3 of the "ã" is at index 9 and A3 at index 10. A cut after 10 bytes parts them, so the
// first log line ends before the letter, and the second is expected from index 9 on, although its
// chunk began at index 10.
const QByteArray kJoao = Frame("1P|1||Jo\xC3\xA3o");
// Cut after 7 bytes, it ends in a lead byte that the X of the next chunk does not complete. The
// whole line is then read as ISO-8859-1, which turns C3 into "Ã"; the log of the second chunk
// begins at the X.
const QByteArray kNotCompleted = Frame("2C|1|\xC3X");

// The rows are built at program start from the constants above, and objects of one source file are
// initialized in the order they are defined, so what a row uses has to stay above the table. A
// literal is split after "\x02" or "\x03" where a hexadecimal digit or such text follows, because
// an escape takes in all hexadecimal digits behind it: "\x02" and "1H" written together would be
// one wrong character.
const TConversation kConversations[] = {
    {.name = "LoneEnq", .encoding = TTextCodec::ecUtf8, .steps = {Enq()}, .inputBuffer = {}, .mainBuffer = {}},
    // The frame is acknowledged once, when its end has come.
    {.name = "FrameSplitOverTwoChunks",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               {.send = kSplitFrame.left(13),
                .reply = "",
                .role = SlaveRole,
                .log = {In(kSplitFrame.left(13)), kIncompleteLine}},
               Data(kSplitFrame.mid(13))},
     .inputBuffer = {QStringLiteral("1H|\\^&|||LIS")},
     .mainBuffer = {}},
    {.name = "LastFrameAndEotInOneChunk",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               {.send = Frame("1H|\\^&") + Frame("2L|1|N") + "\x04",
                .reply = "\x06\x06",
                .role = NeutralRole,
                .log = {In(Frame("1H|\\^&") + Frame("2L|1|N") + "\x04"),
                        QStringLiteral("------"),
                        kUndefined,
                        kEndOfReception}}},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|\\^&"), QStringLiteral("2L|1|N")}},
    // A byte-by-byte bridge: each frame's CR LF arrives apart from it, the
    // last one with the EOT. A frame is answered once it has ended: at its
    // LF, or when the next frame begins.
    {.name = "FrameLineEndArrivingWithTheEot",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               Data(Frame("1H|\\^&").chopped(2), ""),
               Data(Frame("2L|1|N").chopped(2)),
               {.send = "\r\n\x04",
                .reply = "\x06",
                .role = NeutralRole,
                .log = {In("\r\n\x04"), QStringLiteral("------"), kUndefined, kEndOfReception}}},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|\\^&"), QStringLiteral("2L|1|N")}},
    {.name = "EotEnqDuringATransmission",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               Data(kQuery, "\x06\x06\x06"),
               {.send = "\x04\x05",
                .reply = "\x06",
                .role = SlaveRole,
                .log = QStringList{In("\x04\x05"),
                                   QStringLiteral("<-- Sequencia EOT+ENQ detectada: \x04\x05"),
                                   QStringLiteral("Finalizando transmissão anterior com EOT..."),
                                   kNoAnalyzer}
                       + kBanner + QStringLiteral("Processando ENQ para nova transmissao: \x05")}},
     .inputBuffer = {},
     .mainBuffer = {}},
    {.name = "FramesInFrontOfEotEnqStillCount",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               Data(Frame("1H|x") + Frame("2P|1|SMP01"), "\x06\x06"),
               {.send = Frame("3L|1|N") + "\x04\x05",
                .reply = "\x06",
                .role = SlaveRole,
                .log = QStringList{In(Frame("3L|1|N") + "\x04\x05"),
                                   In(QByteArray("Sequencia EOT+ENQ detectada: ") + Frame("3L|1|N") + "\x04\x05"),
                                   QStringLiteral("Finalizando transmissão anterior com EOT..."),
                                   QStringLiteral("*** Resultado SALVO: %DIR/SMP01.astm (3 linhas)"),
                                   QStringLiteral("---")}
                       + kBanner + QStringLiteral("Processando ENQ para nova transmissao: \x05")}},
     .inputBuffer = {},
     .mainBuffer = {}},
    {.name = "EnqThenEot",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(), EndOfReception({QStringLiteral("Erro em ProcessInputBuffer: buffer principal vazio")})},
     .inputBuffer = {},
     .mainBuffer = {}},
    {.name = "FlowControlTerminatorWaitsForItsCr",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               {.send = "L|1|N", .reply = "\x06", .role = SlaveRole, .log = {In("L|1|N"), kIncompleteLine}},
               EndOfReception({kUndefined})},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("L|1|N")}},
    {.name = "DirectTransmission",
     .encoding = TTextCodec::ecUtf8,
     .steps = {{.send = "H|\\^&\r", .reply = "", .role = NeutralRole, .log = {In("H|\\^&\r"), kNoTerminator}},
               {.send = "Q|1|^123\r", .reply = "", .role = NeutralRole, .log = {In("Q|1|^123\r"), kNoTerminator}},
               // A terminator record without its CR waits: the rest of it may still come
               // (a serial line bridged to TCP hands on a byte at a time).
               {.send = "L|1", .reply = "", .role = NeutralRole, .log = {In("L|1"), kIncompleteLine, kNoTerminator}},
               {.send = "|N", .reply = "", .role = NeutralRole, .log = {In("|N"), kIncompleteLine, kNoTerminator}},
               // Once the line stays quiet it is taken as it stands.
               {.send = "",
                .reply = "",
                .role = NeutralRole,
                .log = {QStringLiteral("*** Registro final (L) sem CR e sem novos dados em 0 ms: recebido como está."),
                        kNoAnalyzer},
                .before = [](TClient& pClient) { pClient.timers.unterminatedLineMs = 0; }},
               // The mode never changes: a later ENQ is no handshake and gets no ACK.
               {.send = "\x05",
                .reply = "",
                .role = NeutralRole,
                .log = kBanner
                       + QStringList{In("\x05"),
                                     QStringLiteral("*** [AVISO] Nenhuma linha válida em: \x05"),
                                     kNoTerminator}}},
     .inputBuffer = {},
     .mainBuffer = {}},
    {.name = "LineFilter",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               {.send = "1H|x\rH|x\r8H|x\rh|x\r1S|x\rH\r1H\r",
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In("1H|x\rH|x\r8H|x\rh|x\r1S|x\rH\r1H\r"),
                        Rejected("8H|x"),
                        Rejected("h|x"),
                        Rejected("1S|x"),
                        Rejected("H"),
                        Rejected("1H")}},
               {.send = "S|1\r",
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In("S|1\r"), Rejected("S|1"), QStringLiteral("*** [AVISO] Nenhuma linha válida em: S|1\r")}}},
     .inputBuffer = {QStringLiteral("1H|x"), QStringLiteral("H|x")},
     .mainBuffer = {}},
    {.name = "EveryRecordLetterIsAccepted",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               Data("C|1\rH|1\rL|1\rM|1\rO|1\rP|1\rQ|1\rR|1\r"),
               Data(Frame("1M|1|ACME^QC") + Frame("2C|1"), "\x06\x06"),
               {.send = "B|1\rN|1\rS|1\r",
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In("B|1\rN|1\rS|1\r"),
                        Rejected("B|1"),
                        Rejected("N|1"),
                        Rejected("S|1"),
                        QStringLiteral("*** [AVISO] Nenhuma linha válida em: B|1\rN|1\rS|1\r")}}},
     .inputBuffer = {QStringLiteral("C|1"),
                     QStringLiteral("H|1"),
                     QStringLiteral("L|1"),
                     QStringLiteral("M|1"),
                     QStringLiteral("O|1"),
                     QStringLiteral("P|1"),
                     QStringLiteral("Q|1"),
                     QStringLiteral("R|1"),
                     QStringLiteral("1M|1|ACME^QC"),
                     QStringLiteral("2C|1")},
     .mainBuffer = {}},
    {.name = "IntermediateFramesAreJoined",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               {.send = Frame("1R|1|^^^GLU|", true),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(Frame("1R|1|^^^GLU|", true)), kIncompleteLine}},
               Data(Frame("2123|mg/dL")),
               // Each frame is a step of its own, also in one chunk.
               {.send = Frame("3O|1|S1|", true) + Frame("4A", true) + Frame("5B"),
                .reply = "\x06\x06\x06",
                .role = SlaveRole,
                .log = {In(Frame("3O|1|S1|", true) + Frame("4A", true) + Frame("5B")),
                        kIncompleteLine,
                        kIncompleteLine}},
               // The record ended exactly at the end of an intermediate frame: the next
               // frame begins a new record and keeps its digit.
               Data(Frame("6P|1\r", true)),
               Data(Frame("7C|1")),
               {.send = Frame("0C|2|", true),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(Frame("0C|2|", true)), kIncompleteLine}},
               // The digit is not the expected one: refused, and once repeated
               // unchanged, taken with the digit as text.
               {.send = Frame("3x"),
                .reply = "\x15",
                .role = SlaveRole,
                .log = {In(Frame("3x")),
                        QStringLiteral("*** [AVISO] Número de quadro fora de sequência (esperado 1, recebido 3), "
                                       "quadro recusado (NAK): \x02"
                                       "3x\r\x03"
                                       "BB")}},
               {.send = Frame("3x"),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(Frame("3x")),
                        kOwnNumbers
                            + QStringLiteral(": \x02"
                                             "3x\r\x03"
                                             "BB")}}},
     .inputBuffer = {QStringLiteral("1R|1|^^^GLU|123|mg/dL"),
                     QStringLiteral("3O|1|S1|AB"),
                     QStringLiteral("6P|1"),
                     QStringLiteral("7C|1"),
                     QStringLiteral("0C|2|3x")},
     .mainBuffer = {}},
    {.name = "IntermediateFrameWithoutContinuationAtEot",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               {.send = Frame("1H|x") + Frame("2R|1|^^^NA|", true),
                .reply = "\x06\x06",
                .role = SlaveRole,
                .log = {In(Frame("1H|x") + Frame("2R|1|^^^NA|", true)), kIncompleteLine}},
               EndOfReception({QStringLiteral("*** [AVISO] Quadro intermediário sem continuação: 2R|1|^^^NA|"),
                               kIncompleteResults})},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|x"), QStringLiteral("2R|1|^^^NA|")}},
    // A frame that never got its end is closed by the EOT: its text, records
    // and all, is cut into lines then, the last one too.
    {.name = "FrameWithoutEndAtEot",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               {.send = "\x02"
                        "1H|x\rXX\rP|1",
                .reply = "",
                .role = SlaveRole,
                .log = {In("\x02"
                           "1H|x\rXX\rP|1"),
                        kIncompleteLine}},
               EndOfReception({Rejected("XX"), kIncompleteResults})},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|x"), QStringLiteral("P|1")}},
    // A character cut by the end of a chunk is whole in its line; its log line
    // shows it whole when the next chunk completes it. Bytes that are no UTF-8
    // are read as ISO-8859-1 a line at a time, with the warning.
    {.name = "Utf8CharacterSplitOverTwoChunks",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               {.send = kJoao.left(10),
                .reply = "",
                .role = SlaveRole,
                .log = {In("\x02"
                           "1P|1||Jo"),
                        kIncompleteLine}},
               {.send = kJoao.mid(10),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {QStringLiteral("<-- ") + QString::fromUtf8(kJoao.mid(9))}},
               {.send = kNotCompleted.left(7),
                .reply = "",
                .role = SlaveRole,
                .log = {In("\x02"
                           "2C|1|"),
                        kIncompleteLine}},
               {.send = kNotCompleted.mid(7),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(kNotCompleted.mid(7)), EncodingWarning("invalid UTF-8 continuation byte 0x58 at offset 6")}},
               {.send = Frame("3C|1|\xE7X"),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(Frame("3C|1|\xE7X")), EncodingWarning("truncated UTF-8 sequence at offset 5")}},
               // A character still incomplete at the end of the transmission is dropped.
               {.send = "\x02"
                        "4C|1|\xE2\x82",
                .reply = "",
                .role = SlaveRole,
                .log = {In("\x02"
                           "4C|1|"),
                        kIncompleteLine}},
               {.send = "\x04",
                .reply = "",
                .role = NeutralRole,
                .log = {In("\x04"),
                        QStringLiteral("------"),
                        EncodingWarning("incomplete character e2 82 at end of transmission, discarded"),
                        kIncompleteResults,
                        kEndOfReception}}},
     .inputBuffer = {},
     .mainBuffer =
         {QStringLiteral("1P|1||João"), QStringLiteral("2C|1|ÃX"), QStringLiteral("3C|1|çX"), QStringLiteral("4C|1|")}},
    {.name = "Utf16Link",
     .encoding = TTextCodec::ecUtf16,
     .steps = {Enq(),
               {.send = kUtf16Frame.left(7),
                .reply = "",
                .role = SlaveRole,
                .log = {In("\x02"
                           "1H"),
                        kIncompleteLine}},
               {.send = kUtf16Frame.mid(7), .reply = "\x06", .role = SlaveRole, .log = {In(Frame("1H|x").mid(3))}},
               EndOfReception({kUndefined})},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|x")}},
    // ENQ, ACK, NAK and EOT stay single bytes under UTF-16, also when two arrive together.
    {.name = "Utf16EotEnqDuringATransmission",
     .encoding = TTextCodec::ecUtf16,
     .steps =
         {Enq(),
          {.send = Utf16(QString::fromLatin1(kQuery)), .reply = "\x06\x06\x06", .role = SlaveRole, .log = {In(kQuery)}},
          {.send = "\x04\x05",
           .reply = "\x06",
           .role = SlaveRole,
           .log = QStringList{In("\x04\x05"),
                              QStringLiteral("<-- Sequencia EOT+ENQ detectada: \x04\x05"),
                              QStringLiteral("Finalizando transmissão anterior com EOT..."),
                              kNoAnalyzer}
                  + kBanner + QStringLiteral("Processando ENQ para nova transmissao: \x05")},
          {.send = kUtf16Frame, .reply = "\x06", .role = SlaveRole, .log = {In(Frame("1H|x"))}}},
     .inputBuffer = {QStringLiteral("1H|x")},
     .mainBuffer = {}},
    // Through a serial bridge the frame's closing LF is cut in two and its
    // second byte comes with the EOT, also with EOT ENQ: the frame is
    // answered at its LF, and the EOT ends the transmission there and then.
    // Before an ENQ the answer would be taken for the ENQ's: it is not sent.
    {.name = "Utf16EotWithTheLastByteOfTheFrame",
     .encoding = TTextCodec::ecUtf16,
     .steps = {Enq(),
               {.send = kUtf16Frame.chopped(1), .reply = "", .role = SlaveRole, .log = {In(Frame("1H|x").chopped(1))}},
               {.send = QByteArray("\x00\x04", 2),
                .reply = "\x06",
                .role = NeutralRole,
                .log = {QStringLiteral("<-- \n\x04"), QStringLiteral("------"), kUndefined, kEndOfReception}}},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|x")}},
    {.name = "Utf16EotEnqWithTheLastByteOfTheFrame",
     .encoding = TTextCodec::ecUtf16,
     .steps = {Enq(),
               {.send = kUtf16Frame.chopped(1), .reply = "", .role = SlaveRole, .log = {In(Frame("1H|x").chopped(1))}},
               {.send = QByteArray("\x00\x04\x05", 3),
                .reply = "\x06",
                .role = SlaveRole,
                .log = QStringList{QStringLiteral("<-- \n\x04\x05"),
                                   QStringLiteral("<-- Sequencia EOT+ENQ detectada: \n\x04\x05"),
                                   QStringLiteral("Finalizando transmissão anterior com EOT..."),
                                   kUndefined}
                       + kBanner + QStringLiteral("Processando ENQ para nova transmissao: \x05")}},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|x")}},
    {.name = "ContentionYieldsToTheAnalyzer",
     .encoding = TTextCodec::ecUtf8,
     .steps =
         {
             Enq(),
             Data(kQuery, "\x06\x06\x06"),
             {.send = "\x04",
              .reply = "\x05",
              .role = MasterRole,
              .log = {In("\x04"),
                      QStringLiteral("------"),
                      kNoAnalyzer,
                      QStringLiteral("Iniciando envio de resposta ao equipamento..."),
                      Out("\x05")},
              .before =
                  [](TClient& c) {
                      // One message of two records, numbered already; the handler adds the
                      // framing. No analyzer code is set, so the query gives no answer of its own
                      // and this one is what the EOT finds waiting. It survives the ENQ that makes
                      // the handler yield and is offered again, unchanged, at the next EOT, after
                      // which each ACK brings one frame.
                      c.outputBuffer = {{QStringLiteral("1H|\\^&|||LIS"), QStringLiteral("2L|1|N")}};
                  }},
             {.send = "\x05",
              .reply = "\x06",
              .role = SlaveRole,
              .log = {In("\x05"),
                      QStringLiteral("*** ENQ do equipamento antes do primeiro quadro da resposta: cedendo a vez ao "
                                     "equipamento.")}},
             Data(Frame("1H|y") + Frame("2L|1|N"), "\x06\x06"),
             {.send = "\x04",
              .reply = "\x05",
              .role = MasterRole,
              .log = {In("\x04"),
                      QStringLiteral("------"),
                      kUndefined,
                      QStringLiteral("Iniciando envio de resposta ao equipamento..."),
                      Out("\x05")}},
             {.send = "\x06",
              .reply = Frame("1H|\\^&|||LIS"),
              .role = MasterRole,
              .log = {In("\x06"), Out(Frame("1H|\\^&|||LIS"))}},
             // Once a frame is out, an ENQ is ignored.
             {.send = "\x05", .reply = "", .role = MasterRole, .log = {In("\x05")}},
             {.send = "\x06", .reply = Frame("2L|1|N"), .role = MasterRole, .log = {In("\x06"), Out(Frame("2L|1|N"))}},
             {.send = "\x06",
              .reply = "\x04",
              .role = NeutralRole,
              .log = {In("\x06"), Out("\x04"), QString(), QStringLiteral("*** final de transmissão.")}}},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|y"), QStringLiteral("2L|1|N")}},
    {.name = "NakInMasterRoleResendsTheFrame",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               Data(kQuery, "\x06\x06\x06"),
               {.send = "\x04",
                .reply = "\x05",
                .role = MasterRole,
                .log = {In("\x04"),
                        QStringLiteral("------"),
                        kNoAnalyzer,
                        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
                        Out("\x05")},
                .before = [](TClient& c) { c.outputBuffer = {{QStringLiteral("1H|ç")}}; }},
               {.send = "\x06",
                .reply = Frame("1H|\xC3\xA7"),
                .role = MasterRole,
                .log = {In("\x06"), QStringLiteral("--> ") + QString::fromUtf8(Frame("1H|\xC3\xA7"))}},
               {.send = "\x15",
                .reply = Frame("1H|\xC3\xA7"),
                .role = MasterRole,
                .log = {In("\x15"),
                        QStringLiteral("*** Retransmitindo mensagem (tentativa 1/3): ")
                            + QString::fromUtf8(Frame("1H|\xC3\xA7"))}},
               {.send = "\x06",
                .reply = "\x04",
                .role = NeutralRole,
                .log = {In("\x06"), Out("\x04"), QString(), QStringLiteral("*** final de transmissão.")}}},
     .inputBuffer = {},
     .mainBuffer = {}},  // a NAK clears the main buffer
    // The analyzer's ENQ and its first frame in one chunk: the ENQ is
    // acknowledged, then the frame.
    {.name = "EnqAndAFrameInOneChunk",
     .encoding = TTextCodec::ecUtf8,
     .steps = {{.send = "\x05" + Frame("1H|x"),
                .reply = "\x06\x06",
                .role = SlaveRole,
                .log = kBanner + In("\x05" + Frame("1H|x"))},
               Data(Frame("2L|1|N")),
               EndOfReception({kUndefined})},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|x"), QStringLiteral("2L|1|N")}},
    {.name = "Utf16EnqAndAFrameInOneChunk",
     .encoding = TTextCodec::ecUtf16,
     .steps = {{.send = "\x05" + kUtf16Frame,
                .reply = "\x06\x06",
                .role = SlaveRole,
                .log = kBanner + In("\x05" + Frame("1H|x"))},
               EndOfReception({kUndefined})},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|x")}},
    // A frame whose checksum does not match is refused: a repeat that now
    // matches was mended by the link; one repeated unchanged is from an
    // analyzer that counts its own way, taken with a warning from then on.
    {.name = "ChecksumMismatchIsRefusedUntilRepeatedUnchanged",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               {.send = WithChecksum("1H|x", "00"),
                .reply = "\x15",
                .role = SlaveRole,
                .log = {In(WithChecksum("1H|x", "00")), RefusedChecksum("1H|x", "00", "7D")}},
               Data(Frame("1H|x")),
               {.send = WithChecksum("2P|1", "00"),
                .reply = "\x15",
                .role = SlaveRole,
                .log = {In(WithChecksum("2P|1", "00")), RefusedChecksum("2P|1", "00", "3F")}},
               {.send = WithChecksum("2P|1", "00"),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(WithChecksum("2P|1", "00")),
                        kOwnChecksums + QStringLiteral(": \x02") + QStringLiteral("2P|1\r\x03")
                            + QStringLiteral("00")}},
               {.send = WithChecksum("3C|1", "00"),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(WithChecksum("3C|1", "00")), Checksum("3C|1", "00", "33")}}},
     .inputBuffer = {QStringLiteral("1H|x"), QStringLiteral("2P|1"), QStringLiteral("3C|1")},
     .mainBuffer = {}},
    // The same for a number that is neither the last one nor the next.
    // Lower-case checksum digits match.
    {.name = "NumberMismatchIsRefusedUntilRepeatedUnchanged",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               Data(Frame("1H|x")),
               {.send = Frame("3P|1"),
                .reply = "\x15",
                .role = SlaveRole,
                .log = {In(Frame("3P|1")),
                        QStringLiteral("*** [AVISO] Número de quadro fora de sequência (esperado 2, recebido 3), "
                                       "quadro recusado (NAK): \x02"
                                       "3P|1\r\x03"
                                       "40")}},
               {.send = Frame("3P|1"),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(Frame("3P|1")),
                        kOwnNumbers
                            + QStringLiteral(": \x02"
                                             "3P|1\r\x03"
                                             "40")}},
               {.send = "\x02"
                        "4C|1|Ara\xC3\xBAjo\r\x03"
                        "1a\r\n",
                .reply = "\x06",
                .role = SlaveRole,
                .log = {QStringLiteral("<-- \x02"
                                       "4C|1|Araújo\r\x03"
                                       "1a\r\n")}}},
     .inputBuffer = {QStringLiteral("1H|x"), QStringLiteral("3P|1"), QStringLiteral("4C|1|Araújo")},
     .mainBuffer = {}},
    // The analyzer missed our ACK and sends the frame again: acknowledged, kept
    // once. The frame that completes the message is answered once it is saved.
    {.name = "RepeatedFrameIsKeptOnce",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               Data(Frame("1H|x")),
               Data(Frame("2P|1|SMP01")),
               {.send = Frame("2P|1|SMP01"),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(Frame("2P|1|SMP01")),
                        QStringLiteral("*** Quadro repetido pelo equipamento, confirmado sem gravar de novo: ")
                            + QString::fromLatin1(Frame("2P|1|SMP01").chopped(2))}},
               {.send = Frame("3L|1|N"),
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In(Frame("3L|1|N")),
                        QStringLiteral("*** Resultado SALVO: %DIR/SMP01.astm (3 linhas)"),
                        QStringLiteral("---")}}},
     .inputBuffer = {},
     .mainBuffer = {}},
    // A lead byte with nothing after it, in a chunk that is not cut into lines,
    // is dropped at once and cannot swallow the next header.
    {.name = "StrayLeadByteInNeutralRole",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               EndOfReception({QStringLiteral("Erro em ProcessInputBuffer: buffer principal vazio")}),
               {.send = "\xC3",
                .reply = "",
                .role = NeutralRole,
                .log = {EncodingWarning("incomplete character c3, discarded")}},
               Enq(),
               Data(Frame("1H|y"))},
     .inputBuffer = {QStringLiteral("1H|y")},
     .mainBuffer = {}},
    {.name = "StrayLeadByteInMasterRole",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               Data(kQuery, "\x06\x06\x06"),
               {.send = "\x04",
                .reply = "\x05",
                .role = MasterRole,
                .log = {In("\x04"),
                        QStringLiteral("------"),
                        kNoAnalyzer,
                        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
                        Out("\x05")},
                .before = [](TClient& c) { c.outputBuffer = {{QStringLiteral("1H|\\^&|||LIS")}}; }},
               {.send = "\x06\xC3",
                .reply = Frame("1H|\\^&|||LIS"),
                .role = MasterRole,
                .log = {In("\x06"),
                        Out(Frame("1H|\\^&|||LIS")),
                        EncodingWarning("incomplete character c3, discarded")}},
               {.send = "\x06",
                .reply = "\x04",
                .role = NeutralRole,
                .log = {In("\x06"), Out("\x04"), QString(), QStringLiteral("*** final de transmissão.")}},
               Enq(),
               Data(Frame("1H|y"))},
     .inputBuffer = {QStringLiteral("1H|y")},
     .mainBuffer = {}},
    // The answer was prepared before yielding to the analyzer; an encoding saved
    // meanwhile changes neither its bytes nor its checksum.
    {.name = "ContentionWithAnEncodingChangeInBetween",
     .encoding = TTextCodec::ecUtf8,
     .steps =
         {Enq(),
          Data(kQuery, "\x06\x06\x06"),
          {.send = "\x04",
           .reply =
               "\x05",
           .role = MasterRole,
           .log = {In("\x04"),
                   QStringLiteral("------"),
                   kNoAnalyzer,
                   QStringLiteral("Iniciando envio de resposta ao equipamento..."),
                   Out("\x05")},
           .before = [](TClient& c) { c.outputBuffer = {{QStringLiteral("1H|ç")}}; }},
          {.send = "\x05",
           .reply =
               "\x06",
           .role = SlaveRole,
           .log = {In("\x05"),
                   QStringLiteral("*** ENQ do equipamento antes do primeiro quadro da resposta: cedendo a vez ao "
                                  "equipamento.")},
           .before =
               [](TClient& c) {
                   // A changed copy is published as a whole; the snapshot itself is left as it
                   // was.
                   TConfigValues values = *c.config.Snapshot();
                   // In ISO-8859-1 the "ç" would be the single byte E7, with another checksum. The
                   // frame sent later is still expected with C3 A7, so encoding the answer again
                   // after the yield would fail this row.
                   values.tcpServer.encoding = TTextCodec::ecLatin1;
                   c.config.Publish(values);
               }},
          Data(Frame("1H|y") + Frame("2L|1|N"), "\x06\x06"),
          {.send = "\x04",
           .reply = "\x05",
           .role = MasterRole,
           .log = {In("\x04"),
                   QStringLiteral("------"),
                   kUndefined,
                   QStringLiteral("Iniciando envio de resposta ao equipamento..."),
                   Out("\x05")}},
          {.send = "\x06",
           .reply = Frame("1H|\xC3\xA7"),
           .role = MasterRole,
           .log = {In("\x06"), QStringLiteral("--> ") + QString::fromUtf8(Frame("1H|\xC3\xA7"))}},
          {.send = "\x06",
           .reply = "\x04",
           .role = NeutralRole,
           .log = {In("\x06"), Out("\x04"), QString(), QStringLiteral("*** final de transmissão.")}}},
     .inputBuffer = {},
     .mainBuffer = {QStringLiteral("1H|y"), QStringLiteral("2L|1|N")}},
    // After a contention the analyzer sends its ENQ again: the start of its transmission.
    {.name = "RepeatedContentionEnq",
     .encoding = TTextCodec::ecUtf8,
     .steps = {Enq(),
               Data(kQuery, "\x06\x06\x06"),
               {.send = "\x04",
                .reply = "\x05",
                .role = MasterRole,
                .log = {In("\x04"),
                        QStringLiteral("------"),
                        kNoAnalyzer,
                        QStringLiteral("Iniciando envio de resposta ao equipamento..."),
                        Out("\x05")},
                .before = [](TClient& c) { c.outputBuffer = {{QStringLiteral("1H|\\^&|||LIS")}}; }},
               {.send = "\x05",
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In("\x05"),
                        QStringLiteral("*** ENQ do equipamento antes do primeiro quadro da resposta: cedendo a vez ao "
                                       "equipamento.")}},
               {.send = "\x05",
                .reply = "\x06",
                .role = SlaveRole,
                .log = {In("\x05"), QStringLiteral("*** ENQ repetido pelo equipamento: confirmado de novo.")}},
               Data(Frame("1H|y")),
               Data(Frame("2L|1|N"))},
     .inputBuffer = {QStringLiteral("1H|y"), QStringLiteral("2L|1|N")},
     .mainBuffer = {}},
    {.name = "NulFloodIsIgnored",
     .encoding = TTextCodec::ecUtf8,
     .steps = {{.send = QByteArray(4096, '\0'), .reply = "", .role = NeutralRole, .log = {}}, Enq()},
     .inputBuffer = {},
     .mainBuffer = {}},
};

// GoogleTest finds this by the type of its argument and shows the name of the row where it would
// otherwise print the bytes of the struct.
void PrintTo(const TConversation& pConversation, std::ostream* pOut)
{
    *pOut << pConversation.name;
}

class TConnectionHandlerTest : public ::testing::TestWithParam<TConversation>
{};

// Each step is a fixed round: change the client if asked, send, run one pass, then compare. The
// connect event is not called, so the first step's log holds no line of a new connection and the
// client comes from the first pass.
TEST_P(TConnectionHandlerTest, Conversation)
{
    const TConversation& c = GetParam();
    // Owns the results folder and the configuration that the two references below lead to, so it
    // has to outlive the handler. Local objects go in reverse order, which its place at the top
    // takes care of.
    linktest::TResultsConfig setup;
    ASSERT_TRUE(setup.folder.isValid());
    const QTemporaryDir& results = setup.folder;
    TConfigJson& config = setup.config;
    // The encoding has to be published before the first pass, where the first bytes are decoded
    // with it.
    TConfigValues values = *config.Snapshot();
    values.tcpServer.encoding = c.encoding;
    config.Publish(values);
    // There is no database here, yet the handler wants the lock all the same and refers to this
    // one, so it must be declared before the handler.
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConnectionHandler handler(log.Function(), config, nullptr, dbLock);
    linktest::TTcpPair pair = linktest::MakeTcpPair();
    TTcpContext& context = *pair.context;
    // The system chooses the analyzer's port when the connection is made, so the name can be put
    // together only now and replaces %ID in the expected lines below.
    const QString id = QStringLiteral("127.0.0.1:%1").arg(context.PeerPort());

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const TStep& step = c.steps[i];
        // Adds the step's number to each failure message of this round; the source line is the
        // same for all rows and steps.
        SCOPED_TRACE(testing::Message() << "step " << i);
        if (step.before) {
            // Stops a row whose first step has a before function, as there is no client to hand to
            // it yet.
            ASSERT_NE(context.Data(), nullptr);
            step.before(*context.Data());
        }
        linktest::SendAll(pair.analyzer, step.send);
        // Just one pass for each step, so what a step sends has to fit in one read. Bytes left
        // over would show up in the next step's log and reply.
        handler.TCPServerExecute(context);
        ASSERT_NE(context.Data(), nullptr);
        // The pass writes its answer on this same thread, so all of it has been sent by the time
        // it is read here.
        EXPECT_EQ(linktest::ReadAvailable(pair.analyzer), step.reply);
        EXPECT_EQ(context.Data()->role, step.role);
        // A copy, since the table is constant and the texts put in for the placeholders differ
        // from run to run.
        QStringList expected = step.log;
        expected.replaceInStrings(QStringLiteral("%ID"), id);
        expected.replaceInStrings(QStringLiteral("%DIR"), results.path());
        // Take gives the lines logged since the last Take, so a line a step did not expect fails
        // that step and is not carried over to the next.
        EXPECT_EQ(log.Take(), expected);
    }
    const TClient& client = *context.Data();
    EXPECT_EQ(client.ID, id);
    EXPECT_EQ(client.inputBuffer, c.inputBuffer);
    EXPECT_EQ(client.mainBuffer, c.mainBuffer);
    EXPECT_EQ(client.partialLine, c.partialLine);
}

// Makes a test of its own from each row, so one conversation can be run alone by its name, for
// example Table/TConnectionHandlerTest.Conversation/LoneEnq.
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
    // Built from the members above it, and members are initialized in the order they are declared:
    // placed higher, it would be given objects that don't exist yet. It also goes before them at
    // the end.
    TConnectionHandler handler{log.Function(), config, nullptr, dbLock};
    linktest::TTcpPair pair = linktest::MakeTcpPair();
};

// Follows one client through four chunks. The transmission mode comes from the first chunk, the
// message format from the first data, the delimiter mode from the first frame, and each then has
// to stand up to later input that points elsewhere.
TEST(TConnectionHandlerModesTest, FirstChunksFixTheModesForGood)
{
    THandlerOnLoopback loopback;
    TConnectionHandler& handler = loopback.handler;
    linktest::TTcpPair& pair = loopback.pair;
    TTcpContext& context = *pair.context;

    linktest::SendAll(pair.analyzer, "\x05");
    handler.TCPServerExecute(context);
    // This reference is used through all the passes below, as the connection keeps its client from
    // one pass to the next.
    const TClient& client = *context.Data();
    EXPECT_EQ(client.transmissionMode, tmUseFlowControl);
    EXPECT_EQ(client.messageDelimiterMode, mdmNone);
    EXPECT_EQ(client.messageFormat, mfUndefined);
    // Data after the ENQ but with neither STX nor CR: it settles the format as a single line and
    // leaves the delimiter mode open.
    linktest::SendAll(pair.analyzer, "1H|x");
    handler.TCPServerExecute(context);
    EXPECT_EQ(client.messageFormat, mfSingleLine);
    // The frame brings the first STX, which fixes the delimiter mode. It also holds a CR, which
    // would have meant the other format had it come first, and no longer changes anything.
    linktest::SendAll(pair.analyzer, Frame("2L|1"));
    handler.TCPServerExecute(context);
    EXPECT_EQ(client.messageDelimiterMode, mdmSTXETX);
    EXPECT_EQ(client.messageFormat, mfSingleLine);
    // The end of a transmission does not reset the modes; they belong to the connection.
    linktest::SendAll(pair.analyzer, "\x04");
    handler.TCPServerExecute(context);
    EXPECT_EQ(client.transmissionMode, tmUseFlowControl);
    EXPECT_EQ(client.messageDelimiterMode, mdmSTXETX);
}

// The CR in the first chunk that counts decides between the two formats. In the case with a frame
// and an EOT together, that chunk is passed over in spite of its CR, so the next one, "2L|1"
// without a CR, makes it mfSingleLine.
TEST(TConnectionHandlerModesTest, FirstDataChunkFixesTheMessageFormat)
{
    struct TCase
    {
        const char* name;
        // Each is sent and read by a pass of its own. Joined into one, they would give another
        // answer: "H|x" and then a CR is a single line, "H|x\r" is not.
        std::vector<QByteArray> chunks;
        TMessageFormat format;
    };
    const TCase cases[] = {
        {.name = "record with CR", .chunks = {"H|x\r"}, .format = mfMultiLine},
        {.name = "record without CR", .chunks = {"H|x"}, .format = mfSingleLine},
        {.name = "a later chunk with CR", .chunks = {"H|x", "\rL|1\r"}, .format = mfSingleLine},
        {.name = "later chunk without CR", .chunks = {"H|x\r", "L|1"}, .format = mfMultiLine},
        {.name = "frame after ENQ", .chunks = {"\x05", Frame("1H|x")}, .format = mfMultiLine},
        // A chunk with ENQ, EOT or NAK in it does not count, whatever else it holds.
        {.name = "frame and EOT together", .chunks = {"\x05", Frame("1H|x") + "\x04", "2L|1"}, .format = mfSingleLine},
        {.name = "control characters only", .chunks = {"\x05", "\x04"}, .format = mfUndefined},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, since a format once fixed would answer for all the
        // cases after it.
        THandlerOnLoopback loopback;
        TConnectionHandler& handler = loopback.handler;
        linktest::TTcpPair& pair = loopback.pair;
        TTcpContext& context = *pair.context;
        for (const QByteArray& chunk : c.chunks) {
            linktest::SendAll(pair.analyzer, chunk);
            handler.TCPServerExecute(context);
        }
        // Stops here when no client was made, before the format is read through a null pointer.
        ASSERT_NE(context.Data(), nullptr);
        EXPECT_EQ(context.Data()->messageFormat, c.format);
    }
}

// Checks the lines of events outside the normal passes, and what a disconnection reports about
// input that was not finished. The log is read in two ways for this: Lines for all that was logged
// since the start, Take for what is new.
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
    // The ENQ gets a pass to itself, so the next chunk is met in an open transmission.
    handler.TCPServerExecute(context);
    linktest::SendAll(pair.analyzer,
                      Frame("1R|1|", true)
                          + "\x02"
                            "2a\xC3");
    // After this pass two things are open: the record "1R|1|", which its intermediate frame left
    // to be continued, and the byte C3, held back as the start of a character, inside a second
    // frame without an end.
    handler.TCPServerExecute(context);
    // Throws away the lines of connecting and receiving, so that the Take further down returns
    // just those of the disconnection.
    log.Take();
    handler.TCPServerDisconnect(context);
    // Lines still holds what Take has handed out, so the four event lines can be compared from the
    // start of the log.
    EXPECT_EQ(log.Lines().mid(0, 4),
              (QStringList{kHyphens,
                           QStringLiteral("Nova conexão: ") + id,
                           QStringLiteral("*** TCPServerException: boom"),
                           QStringLiteral("*** TCPServerListenException: accept failed")}));
    // The order is part of the check: first the open record, then the held byte, then the count.
    // The count is 1, as no complete line was waiting and the record in the making counts once;
    // the text "2a" of the unfinished frame is not shown with it.
    EXPECT_EQ(log.Take(),
              (QStringList{QStringLiteral("*** [AVISO] Quadro intermediário sem continuação: 1R|1|"),
                           EncodingWarning("incomplete character c3 at disconnection, discarded"),
                           QStringLiteral("[AVISO] Conexão encerrada no meio de uma mensagem: 1 linha(s) "
                                          "descartada(s); o equipamento deve enviá-la de novo."),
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
    // The expected lines are UTF-8 text parted by LF.
    QStringList lines = QString::fromUtf8(expected.readAll()).split(u'\n');
    // Removes the empty string that a closing LF leaves behind, and with it any blank line of the
    // file.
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
        // From an STX the slice runs up to and including the next LF, which makes one whole frame;
        // any other byte is sent alone. This relies on each frame in the recording ending with an
        // LF.
        const qsizetype end = bytes.at(at) == '\x02' ? bytes.indexOf('\n', at) + 1 : at + 1;
        const QByteArray write = bytes.mid(at, end - at);
        at = end;
        linktest::SendAll(pair.analyzer, write);
        handler.TCPServerExecute(context);
        // The ENQ and each frame bring exactly one ACK, intermediate frames included, and the EOT
        // brings nothing. Reading after each write is what stands for the analyzer's waiting.
        EXPECT_EQ(linktest::ReadAvailable(pair.analyzer), write == "\x04" ? QByteArray() : QByteArray("\x06"));
    }
    // The complete message is saved, line for line, and leaves the main buffer.
    EXPECT_TRUE(context.Data()->mainBuffer.isEmpty());
    // The saved file is named after the sample identifier in the recording.
    QFile saved(results.path() + QStringLiteral("/12345.astm"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    QByteArray content;
    // Goes through a const view of the list, so the loop does not make a detached copy of it.
    for (const QString& line : std::as_const(lines)) {
        // The result file is ANSI with CR LF after each line, although the link spoke UTF-8, so
        // the expected text is encoded again before the bytes are compared.
        content += TTextCodec::EncodeAnsi(line) + "\r\n";
    }
    EXPECT_EQ(saved.readAll(), content);
    EXPECT_EQ(context.Data()->role, NeutralRole);
    // No warning of any kind may come from a clean recording: not about a checksum, a frame
    // number, the encoding or a refused line.
    EXPECT_TRUE(log.Lines().filter(QStringLiteral("[AVISO]")).isEmpty());
    EXPECT_EQ(log.Lines().last(), QStringLiteral("Finalizando recebimento de dados."));
}

}  // namespace

namespace {

// A write that fails must end in a log line, not in an exception out of the pass, and the
// connection must be seen as closed by the pass after it.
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
    // Lingering switched on with a time of 0 makes close send a reset in place of the orderly end.
    // After an orderly end the ACK could still be written, and the test would miss its point.
    const linger abort{1, 0};
    setsockopt(pair.analyzer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // Puts -1 in the place of the closed descriptor, so its number, which the system may give out
    // again, is not used through the pair any more.
    close(std::exchange(pair.analyzer, -1));
    handler.TCPServerExecute(context);

    const QStringList lines = log.Lines();
    ASSERT_FALSE(lines.isEmpty());
    // The three banner lines and the chunk's line: the ENQ was read and dealt with before the
    // write failed.
    EXPECT_EQ(lines.mid(0, 4), kBanner + In("\x05"));
    // Compared only up to "send: ", as what follows may be the text of one system error or
    // another.
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("[ERRO] Exception - (%1): send: ").arg(id)))
        << lines.last().toStdString();
    // The connection is seen as closed at the next pass; nothing spins.
    handler.TCPServerExecute(context);
    // Two passes are enough: one that fails to write and one that finds the connection gone.
    EXPECT_FALSE(context.Connected());
}

// What a peer has sent beyond kMaxChunkBytes waits for the next pass, and is
// taken whole there.
TEST(TConnectionHandlerEventsTest, APassReadsAtMostItsChunk)
{
    THandlerOnLoopback loopback;
    TTcpContext& context = *loopback.pair.context;
    // 4 + 102400 + 1 = 102405 bytes in one line, so the line has to be put together from more than
    // one pass.
    const QByteArray line = "R|1|" + QByteArray(100 * 1024, 'x') + "\r";
    linktest::SendAll(loopback.pair.analyzer, line);
    const auto end = std::chrono::steady_clock::now() + linktest::kDeadline;
    // Unlike the short sends of the conversations, this one may still be on its way when SendAll
    // returns. The wait ends at the deadline if the bytes never all come.
    while (context.BytesBuffered() < line.size() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The sizes expected below are right only when everything is buffered before the first pass; a
    // pass run earlier would read whatever had come by then.
    ASSERT_EQ(context.BytesBuffered(), line.size());
    QList<qsizetype> chunks;
    while (context.BytesBuffered() > 0) {
        loopback.handler.TCPServerExecute(context);
    }
    // Each chunk's line shows its first 4 096 characters and counts the rest.
    static const QRegularExpression cut(
        QStringLiteral(u"(?s)^<-- .{4096}\u2026 \\((\\d+) caracteres n\u00E3o mostrados\\)$"));
    // The log is the only place that tells how much a single pass read, so the size of each chunk
    // is worked out from its line.
    for (const QString& logged : loopback.log.Take()) {
        if (logged.startsWith(QStringLiteral("<-- "))) {
            const QRegularExpressionMatch match = cut.match(logged);
            EXPECT_TRUE(match.hasMatch()) << logged.right(60).toStdString();
            // The characters shown plus the number said to be left out give the length of the
            // chunk. The text is ASCII, so characters and bytes are the same count.
            chunks.append(4096 + match.captured(1).toLongLong());
        }
    }
    // Two chunks, which holds while kMaxChunkBytes is at least half of the 102405 bytes but below
    // them. The rest must also be longer than 4096, or its log line would have no count to read.
    EXPECT_EQ(chunks,
              (QList<qsizetype>{TConnectionHandler::kMaxChunkBytes, line.size() - TConnectionHandler::kMaxChunkBytes}));
    ASSERT_NE(context.Data(), nullptr);
    // The two parts make one line again, without a break where the chunks met and without the CR.
    EXPECT_EQ(context.Data()->inputBuffer, QStringList{QString::fromLatin1(line.chopped(1))});
}

// A long burst of ENQs (line noise, an analyzer that repeats its ENQ without
// waiting) is confirmed ENQ by ENQ in the passes that read it, without a call
// level or a copy of the chunk per ENQ: it once overflowed the stack.
TEST(TConnectionHandlerEventsTest, ALongBurstOfEnqsIsConfirmedEnqByEnq)
{
    // Enough that one call level or one copy of the rest of the chunk for each ENQ could not go
    // unnoticed.
    constexpr int kBurst = 200000;
    THandlerOnLoopback loopback;
    linktest::TLogRecorder& log = loopback.log;
    TConnectionHandler& handler = loopback.handler;
    linktest::TTcpPair& pair = loopback.pair;
    TTcpContext& context = *pair.context;
    // The first ENQ opens the transmission and is logged with the banner. It is sent apart so that
    // the ones of the burst are all repeats and the number of their log lines can be compared
    // exactly.
    linktest::SendAll(pair.analyzer, "\x05");
    handler.TCPServerExecute(context);
    ASSERT_EQ(linktest::ReadAvailable(pair.analyzer), "\x06");

    const QString repeated = QStringLiteral("*** ENQ repetido pelo equipamento: confirmado de novo.");
    QByteArray acks;
    // The analyzer needs a thread of its own: with 200000 bytes going each way, a send can block
    // until the other side reads, and a single thread would then wait for itself.
    std::thread analyzer([&] {
        linktest::SendAll(pair.analyzer, QByteArray(kBurst, '\x05'));
        acks = linktest::ReadExactly(pair.analyzer, kBurst);
    });
    const auto end = std::chrono::steady_clock::now() + linktest::kDeadline;
    // Runs passes until each ENQ has its log line, however many reads the burst is spread over.
    // The deadline keeps a lost ENQ from turning into an endless loop.
    while (log.Count(repeated) < kBurst && std::chrono::steady_clock::now() < end) {
        handler.TCPServerExecute(context);
    }
    // The thread writes acks, so it must have ended before acks is read here.
    analyzer.join();
    EXPECT_EQ(log.Count(repeated), kBurst);
    // One ACK for each ENQ, none merged with another, and no other byte in between.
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
    // Serves as the test's name, under the same rules as the names of the conversations.
    const char* name;
    // All the analyzer sends, from the first byte to the last. An EOT at the very end is held back
    // by the test until the rest has been read.
    QByteArray bytes;
    QStringList inputBuffer;
    // Other log lines are left out because how often they come depends on how the reads divide the
    // bytes.
    QStringList warnings;            // lines of the log that start with "*** [AVISO]", in order
    // Frames are answered one by one, so their ACKs can be counted in advance. Plain lines after
    // an ENQ are answered by the chunk, and the number of chunks is not known, so that row leaves
    // this absent.
    std::optional<QByteArray> acks;  // what the analyzer receives; not looked at when absent
};

// ASCII text, so its length is the same in bytes on the wire and in the units the limits count.
QByteArray Filler(qsizetype pCount)
{
    return QByteArray(pCount, 'x');
}

// Builds the rows around the two limits. The messages spell out the limits as numbers, 1048576 for
// a line and 4194304 for a frame, so changing either constant means changing these texts too.
std::vector<TLongLine> LongLines()
{
    const qsizetype max = kMaxLineUnits;
    const QString droppedLine = QStringLiteral("*** [AVISO] Linha com mais de 1048576 caracteres descartada. Início: ");
    // The number is the whole length of the dropped line, with what was kept before it grew too
    // long: a record at the limit plus three times the limit gives four times the limit.
    const QString endOfLine = QStringLiteral("*** [AVISO] Fim da linha descartada: %1 caracteres ignorados.");
    const QString droppedFrame =
        QStringLiteral("*** [AVISO] Quadro com mais de 4194304 caracteres descartado. Início: ");
    // Counts what stood between the STX and the end mark. A closing frame has a CR before its ETX,
    // hence the length of the text plus 1; an intermediate frame, and one ended by the EOT, have
    // none and give the bare length.
    const QString endOfFrame = QStringLiteral("*** [AVISO] Fim do quadro descartado: %1 caracteres ignorados.");
    // "R|1|" takes 4 units, so the record is exactly at the limit and must be kept. One more x
    // puts it over.
    const QByteArray record = "R|1|" + Filler(max - 4);
    // 5 + 1048576 + 1000 = 1049581 units, too long for a line but well within a frame: only this
    // record of the frame is dropped.
    const QByteArray longRecord = "2R|1|" + Filler(max + 1000);
    // Too long for a frame. It carries number 2, so the frames around it are numbered 1 and 3, and
    // no warning about numbers may come: a dropped frame still counts in the sequence.
    const QByteArray longFrameText = "2R|1|" + Filler(kMaxFrameUnits + 1000);
    // A warning shows the first 80 characters of what was dropped.
    const QByteArray shown = longFrameText.left(80);
    // The ACK counts follow from the frames: where frame 2 is dropped between 1 and 3, four are
    // due, one for the ENQ and one for each frame, as a NAK would just bring the same long frame
    // again. In the intermediate case the 9 ignored characters are the 6 of "1R|1|a" and the 3 of
    // "b|c", whose frame number is not counted.
    return {
        {.name = "AtTheLimitIsKeptWhole",
         .bytes = "H|x\r" + record + "\rQ|1\r",
         .inputBuffer = {QStringLiteral("H|x"), QString::fromLatin1(record), QStringLiteral("Q|1")},
         .warnings = {},
         .acks = ""},
        {.name = "OneUnitOverTheLimitIsDropped",
         .bytes = "H|x\r" + record + "x\rQ|1\r",
         .inputBuffer = {QStringLiteral("H|x"), QStringLiteral("Q|1")},
         .warnings = {droppedLine + QString::fromLatin1(record.left(80)), endOfLine.arg(max + 1)},
         .acks = ""},
        {.name = "PastTheLimitIsDroppedUpToItsCR",
         .bytes = "H|x\r" + record + Filler(3 * max) + "\rQ|1\r",
         .inputBuffer = {QStringLiteral("H|x"), QStringLiteral("Q|1")},
         .warnings = {droppedLine + QString::fromLatin1(record.left(80)), endOfLine.arg(4 * max)},
         .acks = ""},
        // The end of the transmission ends a line being dropped.
        {.name = "EndOfTransmissionEndsADroppedLine",
         .bytes = "\x05R|1|" + Filler(max + 10) + "\x04",
         .inputBuffer = {},
         .warnings = {droppedLine + QString::fromLatin1(("R|1|" + Filler(76))), endOfLine.arg(max + 14)},
         .acks = std::nullopt},
        // A frame may carry a whole message: a record of it longer than a line
        // may be is dropped, the other records stay.
        {.name = "FrameWithARecordPastTheLineLimit",
         .bytes = "\x05" + linktest::Frame("1H|x") + linktest::Frame(longRecord + "\rL|1|N"),
         .inputBuffer = {QStringLiteral("1H|x"), QStringLiteral("L|1|N")},
         .warnings = {droppedLine + QString::fromLatin1(longRecord.left(80)), endOfLine.arg(longRecord.size())},
         .acks = "\x06\x06\x06"},
        {.name = "FramePastTheFrameLimitIsDroppedAndAcknowledgedOnce",
         .bytes = "\x05" + linktest::Frame("1H|x") + linktest::Frame(longFrameText) + linktest::Frame("3L|1|N"),
         .inputBuffer = {QStringLiteral("1H|x"), QStringLiteral("3L|1|N")},
         .warnings = {droppedFrame + QString::fromLatin1(shown), endOfFrame.arg(longFrameText.size() + 1)},
         .acks = "\x06\x06\x06\x06"},
        // The record that intermediate frames carry is dropped whole: what came
        // before the long frame and what its next frame brings.
        {.name = "IntermediateFramePastTheFrameLimit",
         .bytes = "\x05" + linktest::Frame("1R|1|a", true) + linktest::Frame(longFrameText, true)
                  + linktest::Frame("3b|c") + linktest::Frame("4L|1|N"),
         .inputBuffer = {QStringLiteral("4L|1|N")},
         .warnings = {droppedFrame + QString::fromLatin1(shown),
                      endOfFrame.arg(longFrameText.size()),
                      droppedLine + QStringLiteral("1R|1|a"),
                      endOfLine.arg(9)},
         .acks = "\x06\x06\x06\x06\x06"},
        // A frame that never gets its ETX ends at the next frame's STX.
        {.name = "FrameWithoutEndPastTheFrameLimit",
         .bytes = "\x05" + linktest::Frame("1H|x") + "\x02" + longFrameText + "\r" + linktest::Frame("3L|1|N"),
         .inputBuffer = {QStringLiteral("1H|x"), QStringLiteral("3L|1|N")},
         .warnings = {droppedFrame + QString::fromLatin1(shown), endOfFrame.arg(longFrameText.size() + 1)},
         .acks = "\x06\x06\x06"},
        {.name = "EndOfTransmissionEndsADroppedFrame",
         .bytes = "\x05\x02" + longFrameText + "\x04",
         .inputBuffer = {},
         .warnings = {droppedFrame + QString::fromLatin1(shown), endOfFrame.arg(longFrameText.size())},
         .acks = "\x06"},
    };
}

class TConnectionHandlerLongLineTest : public ::testing::TestWithParam<TLongLine>
{};

// The passes run here while another thread sends, because a row may hold several megabytes. The
// bytes may be cut anywhere by the reads, so just what does not depend on the cuts is compared.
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
    // Without the EOT, which this thread sends itself once the remaining bytes have been read.
    const QByteArray data = eot ? c.bytes.chopped(1) : c.bytes;
    // Set by the sending thread and read by this one, so it has to be atomic. It also keeps the
    // two from writing to the socket at the same time.
    std::atomic<bool> sent{false};
    std::thread analyzer([&] {
        for (qsizetype at = 0; at < data.size(); at += 64 * 1024) {
            linktest::SendAll(pair.analyzer, data.mid(at, 64 * 1024));
        }
        sent = true;
    });
    // Starts as true where the row has no EOT, so that none is ever sent for it.
    bool eotSent = !eot;
    qsizetype longestKept = 0;
    const auto end = std::chrono::steady_clock::now() + linktest::kDeadline;
    // Finished when enough lines have been taken and the last expected warning is in the log. Rows
    // that expect no lines depend on the warning alone. In the rows with an EOT that warning needs
    // the EOT, so the loop can't end before it was sent. More lines than expected also end the
    // loop, and the comparison below then fails.
    auto done = [&] {
        return context.Data() != nullptr && context.Data()->inputBuffer.size() >= c.inputBuffer.size()
               && (c.warnings.isEmpty() || log.Count(c.warnings.back()) > 0);
    };
    while (std::chrono::steady_clock::now() < end && !done()) {
        // Both conditions are needed: an empty buffer alone may just mean that the sender is
        // slower than the passes, and sent alone says nothing about what is still unread.
        if (!eotSent && sent && context.BytesBuffered() == 0) {
            linktest::SendAll(pair.analyzer, "\x04");
            eotSent = true;
        }
        handler.TCPServerExecute(context);
        if (context.Data() != nullptr) {
            // Looked at after each pass, as the line shrinks again once it is dropped and the end
            // state would not show how far it had grown.
            longestKept = std::max(longestKept, context.Data()->partialLine.size());
        }
    }
    // The thread uses data and sent, which live in this function, so it has to end before they do.
    analyzer.join();
    const QByteArray acks = linktest::ReadAvailable(pair.analyzer);
    if (c.acks) {
        // Read once after all passes. The whole sequence is compared, so an ACK too many for a
        // dropped frame fails as well.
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
    // With the check above it: nothing is held back and the cutter is not still skipping, so the
    // next record on this connection would be taken as usual.
    EXPECT_FALSE(context.Data()->receive.cutter.DiscardingLine());
    // The line is dropped as soon as it passes the limit, not at its CR, so the memory it holds
    // stays bounded however long the peer goes on.
    EXPECT_LE(longestKept, kMaxLineUnits);
    QStringList warnings;
    qsizetype longestChunk = 0;
    for (const QString& line : log.Take()) {
        // Lines that start with "[AVISO]" without the stars don't count here. The one about a
        // missing terminator is of that kind and comes once a chunk in the rows without an ENQ, so
        // its number can't be foretold.
        if (line.startsWith(QStringLiteral("*** [AVISO]"))) {
            warnings.append(line);
        } else if (line.startsWith(QStringLiteral("<-- "))) {
            longestChunk = std::max(longestChunk, line.size() - 4);
        }
    }
    // A pass reads at most kMaxChunkBytes of what the peer has sent.
    EXPECT_LE(longestChunk, TConnectionHandler::kMaxChunkBytes);
    // Order and number both count: each dropped line or frame gives one warning at its start and
    // one at its end, not one for each chunk it came in.
    EXPECT_EQ(warnings, c.warnings);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         TConnectionHandlerLongLineTest,
                         ::testing::ValuesIn(LongLines()),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

}  // namespace
