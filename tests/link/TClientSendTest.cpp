/*
 * Drives the sending side of a TClient by hand and checks the bytes that reach the analyzer's end
 * of a socket pair, the log, the role and the recorded pauses. A test fills outputBuffer, a list
 * of groups of lines. With flow control it calls StartTransmission for the ENQ, after which
 * SendNextMessageToAnalyzer plays the analyzer's ACK and HandleNAK its NAK. Without flow control
 * one SendResponseToAnalyzer writes the whole answer. Bytes left unread join those of the next
 * call, so a test reads after each step it wants to judge alone.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TTcpContext.h"
#include "util/TTextCodec.h"

namespace {

using linktest::ReadAvailable;

// The real context on one end of a socket pair; its pauses are recorded
// instead of waited, so the 10 s busy-analyzer pause costs nothing here.
class TRecordingContext final : public TTcpContext
{
public:
    using TTcpContext::TTcpContext;
    // Keeps the waits in call order and returns at once, so a retry that paused twice or not at
    // all shows up as a wrong list.
    void Pause(int pMs) override { pauses.append(pMs); }
    QList<int> pauses;
};

// Members are destroyed in reverse order of declaration: client goes before the context it points
// to and before the log, lock and configuration it was built with. Keep client below them.
class TClientSendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int fds[2];
        // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs. analyzer
        // is then still -1, so no foreign descriptor is closed.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        context = std::make_unique<TRecordingContext>(fds[0], QStringLiteral("10.1.2.3"), 4321);
        analyzer = fds[1];
        Configure(20, QStringLiteral("Generic"));
        client = std::make_unique<TClient>(config, nullptr, dbLock, log.Function());
        client->context = context.get();
        // The modes are set by hand because nothing is received in these tests that could fix
        // them. Tests of the direct mode overwrite them before they send.
        client->transmissionMode = tmUseFlowControl;
        client->messageDelimiterMode = mdmSTXETX;
    }
    void TearDown() override { close(analyzer); }

    // Publishes a fresh set of values, so settings other than these two go back to their defaults.
    // Tests call it again to change a setting while the client lives.
    void Configure(int pEncoding, const QString& pName)
    {
        TConfigValues values;
        values.tcpServer.encoding = pEncoding;
        values.analyzer.name = pName;
        config.Publish(values);
    }

    TConfigJson config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    std::unique_ptr<TRecordingContext> context;
    std::unique_ptr<TClient> client;
    int analyzer = -1;
};

// Takes the checksum as given and computes nothing, so a test can state the digits by hand or pass
// a wrong pair. The result is text still to be encoded, seven characters longer than pText.
QString Frame(const QString& pText, const QString& pChecksum)
{
    return QStringLiteral("\x02") + pText + QStringLiteral("\r\x03") + pChecksum + QStringLiteral("\r\n");
}

// Two lines take four calls: ENQ, frame, frame, EOT. The role stays MasterRole after the last
// frame, because only the ACK to that frame ends the transmission.
TEST_F(TClientSendTest, SendsAnAnswerFrameByFrameAtEachAck)
{
    client->outputBuffer = {{QStringLiteral("1H|\\^&"), QStringLiteral("2L|1|N")}};
    client->StartTransmission();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x05"));
    EXPECT_EQ(client->role, MasterRole);

    client->SendNextMessageToAnalyzer();
    const QByteArray first = linktest::Frame("1H|\\^&");
    EXPECT_EQ(ReadAvailable(analyzer), first);
    client->SendNextMessageToAnalyzer();
    // The bytes after STX up to and including ETX add up to 0x205, and the low byte gives the
    // digits 05. The literal is cut after \x02 and \x03 because a hex escape swallows all hex
    // digits that follow it.
    EXPECT_EQ(ReadAvailable(analyzer),
              QByteArray("\x02"
                         "2L|1|N\r\x03"
                         "05\r\n"));
    EXPECT_EQ(client->role, MasterRole);
    client->SendNextMessageToAnalyzer();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x04"));
    EXPECT_EQ(client->role, NeutralRole);
    EXPECT_FALSE(client->HasResponse());
    EXPECT_EQ(log.Lines(),
              (QStringList{QStringLiteral("--> \x05"),
                           QStringLiteral("--> ") + QString::fromLatin1(first),
                           QStringLiteral("--> \x02"
                                          "2L|1|N\r\x03"
                                          "05\r\n"),
                           QStringLiteral("--> \x04"),
                           QString(),
                           QStringLiteral("*** final de transmissão.")}));
}

// The first frame gets one NAK and the second gets four. If the count ran on across frames, the
// third NAK of the second frame would be the fourth in all and abort; its three resends prove the
// reset.
TEST_F(TClientSendTest, CountsNaksPerFrameAndAbortsAtTheFourth)
{
    client->outputBuffer = {{QStringLiteral("1H|x"), QStringLiteral("2P|1"), QStringLiteral("3L|1|N")}};
    client->StartTransmission();
    client->SendNextMessageToAnalyzer();
    ReadAvailable(analyzer);
    // Discards the lines so far, so that later Take calls return only what was logged after this
    // point.
    log.Take();

    // A NAK, then the ACK that lets the next frame go: the count starts again.
    client->HandleNAK();
    EXPECT_EQ(ReadAvailable(analyzer), linktest::Frame("1H|x"));
    client->SendNextMessageToAnalyzer();
    const QByteArray second = linktest::Frame("2P|1");
    EXPECT_EQ(ReadAvailable(analyzer), second);
    log.Take();

    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        client->HandleNAK();
        EXPECT_EQ(ReadAvailable(analyzer), second);
        EXPECT_EQ(log.Take(),
                  QStringList{QStringLiteral("*** Retransmitindo mensagem (tentativa %1/3): %2")
                                  .arg(attempt)
                                  .arg(QString::fromLatin1(second))});
    }
    // The fourth NAK resends nothing. EOT goes out and the rest of the answer is dropped, here the
    // third frame, which was never sent.
    client->HandleNAK();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x04"));
    EXPECT_EQ(log.Take(),
              (QStringList{QStringLiteral("*** ERRO: NAK recebido 4 vezes. Abortando transmissão."),
                           QStringLiteral("--> \x04"),
                           QString(),
                           QStringLiteral("*** final de transmissão.")}));
    EXPECT_FALSE(client->HasResponse());
    EXPECT_EQ(client->role, NeutralRole);
    // One pause of 200 ms belongs to the resend of the first frame and three to the second; the
    // abort adds none.
    EXPECT_EQ(context->pauses, QList<int>({200, 200, 200, 200}));
}

TEST_F(TClientSendTest, ANakToOurEnqWaitsAndSendsEnqAgain)
{
    client->outputBuffer = {{QStringLiteral("1H|x")}};
    client->StartTransmission();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x05"));
    log.Take();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        client->HandleNAK();
        EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x05"));
        EXPECT_EQ(log.Take(),
                  QStringList{QStringLiteral("*** Retransmitindo mensagem (tentativa %1/3): \x05").arg(attempt)});
    }
    // While the ENQ is unanswered each retry waits 10 s, against 200 ms for a frame.
    EXPECT_EQ(context->pauses, QList<int>({10000, 10000, 10000}));
    // The analyzer accepts at last: the frame goes out and NAKs count per frame again.
    client->SendNextMessageToAnalyzer();
    EXPECT_EQ(ReadAvailable(analyzer), linktest::Frame("1H|x"));
    // Without a reset at the ACK this would be the fourth NAK and bring an EOT instead of the
    // frame.
    client->HandleNAK();
    EXPECT_EQ(ReadAvailable(analyzer), linktest::Frame("1H|x"));
}

TEST_F(TClientSendTest, AFourthNakToOurEnqAbortsWithEot)
{
    client->outputBuffer = {{QStringLiteral("1H|x")}};
    client->StartTransmission();
    // Calls 0 to 2 repeat the ENQ and call 3 aborts, so with the first ENQ four \x05 stand in
    // front of the EOT.
    for (int i = 0; i < 4; ++i) {
        client->HandleNAK();
    }
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x05\x05\x05\x05\x04"));
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("*** ERRO: NAK recebido 4 vezes. Abortando transmissão.")));
    EXPECT_EQ(client->role, NeutralRole);
}

TEST_F(TClientSendTest, ANakWithNothingToResendIsAnsweredWithAck)
{
    // No StartTransmission has run, so there is nothing kept to repeat. The NAK is still answered,
    // and the log says why.
    client->HandleNAK();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x06"));
    EXPECT_EQ(log.Lines(),
              QStringList{QStringLiteral("*** NAK recebido mas nenhuma mensagem anterior para retransmitir.")});
}

TEST_F(TClientSendTest, AnEmptyOutputBufferStillSendsEnqThenEot)
{
    client->StartTransmission();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x05"));
    // The ACK finds no frame to send and closes the transmission in the same way as the ACK to a
    // last frame.
    client->SendNextMessageToAnalyzer();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x04"));
    EXPECT_EQ(client->role, NeutralRole);
}

TEST_F(TClientSendTest, StartTransmissionOutsideNeutralRoleDoesNothing)
{
    client->outputBuffer = {{QStringLiteral("1H|x")}};
    for (const TRole role : {MasterRole, SlaveRole}) {
        // The role is forced, and the loop checks that it survives. A call that ignored it would
        // write an ENQ and log it, which the two checks after the loop would catch.
        client->role = role;
        client->StartTransmission();
        EXPECT_EQ(client->role, role);
    }
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray());
    EXPECT_TRUE(log.Lines().isEmpty());
}

TEST_F(TClientSendTest, DirectTransmissionWritesEveryLineAndNoEot)
{
    client->transmissionMode = tmDirectTransmission;
    client->messageDelimiterMode = mdmNone;
    // Each line must end in exactly one CR on the wire: the CR LF inside the third line shrinks to
    // a CR, and the last line, which brings its own CR, gets no second one.
    client->outputBuffer = {{QStringLiteral("H|\\^&"),
                             QStringLiteral("P|1"),
                             QStringLiteral("O|1|A\r\nB"),
                             QStringLiteral("O|2|C"),
                             QStringLiteral("L|1|N\r")}};
    client->SendResponseToAnalyzer();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("H|\\^&\rP|1\rO|1|A\rB\rO|2|C\rL|1|N\r"));
    EXPECT_EQ(client->role, NeutralRole);
    // One log line per list entry, although the third entry puts two CR-ended pieces on the wire.
    EXPECT_EQ(log.Lines().size(), 5);

    log.Take();
    // The first call emptied the buffer, so this one has nothing to write and only logs.
    client->SendResponseToAnalyzer();
    EXPECT_EQ(
        log.Take(),
        QStringList{QStringLiteral("TClient.SendResponseToAnalyzer() -> Nenhuma resposta encontrada para envio.")});
}

TEST_F(TClientSendTest, SingleFrameLayoutByTheExactAnalyzerName)
{
    struct TCase
    {
        const char* name;
        TMessageDelimiterMode mode;
        QByteArray expected;
    };
    const QByteArray joined = "P|1\rL|1|N";
    // The name is compared with its case. "Meril" puts the group into one frame with CR between
    // the lines and does so even under mdmNone; "meril" follows the delimiter mode like other
    // names.
    const TCase cases[] = {
        {"Meril", mdmNone, linktest::Frame(joined)},
        {"Meril", mdmSTXETX, linktest::Frame(joined)},
        {"meril", mdmSTXETX, linktest::Frame("P|1") + linktest::Frame("L|1|N")},
        {"meril", mdmNone, "P|1\rL|1|N\r"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.mode == mdmNone ? " unframed" : " framed"));
        Configure(20, QString::fromLatin1(c.name));
        client->transmissionMode = tmDirectTransmission;
        client->messageDelimiterMode = c.mode;
        client->outputBuffer = {{QStringLiteral("P|1"), QStringLiteral("L|1|N")}};
        client->SendResponseToAnalyzer();
        EXPECT_EQ(ReadAvailable(analyzer), c.expected);
    }
}

TEST_F(TClientSendTest, ALongLineGoesOutAsOneFrame)
{
    // 240 characters is where ASTM E1381 would begin an intermediate frame.
    for (const int length : {240, 241, 1000}) {
        SCOPED_TRACE(length);
        // The prefix has 12 characters, so the digits fill the line up to exactly the wanted
        // length.
        const QString line = QStringLiteral("1R|1|^^^GLU|") + QString(length - 12, u'9');
        ASSERT_EQ(line.size(), length);
        client->outputBuffer = {{line}};
        client->StartTransmission();
        EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x05"));
        client->SendNextMessageToAnalyzer();
        const QByteArray frame = ReadAvailable(analyzer);
        EXPECT_EQ(frame, linktest::Frame(line.toLatin1()));
        // STX, CR, ETX, two checksum digits, CR and LF make the 7 extra bytes.
        EXPECT_EQ(frame.size(), length + 7);
        EXPECT_EQ(frame.count('\x02'), 1);
        // 0x17 is ETB, which would close an intermediate frame.
        EXPECT_FALSE(frame.contains('\x17'));
        client->SendNextMessageToAnalyzer();
        EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x04"));
    }
}

TEST_F(TClientSendTest, AGroupAlreadyFramedIsSentUnchanged)
{
    client->transmissionMode = tmDirectTransmission;
    // The true checksum of this text is 7D. The wrong 99 has to come out as it went in, which
    // shows that a framed line is neither wrapped again nor recomputed, while its unframed
    // neighbour is still framed.
    const QString framed = Frame(QStringLiteral("1H|x"), QStringLiteral("99"));
    client->outputBuffer = {{framed, QStringLiteral("2L|1|N")}};
    client->SendResponseToAnalyzer();
    EXPECT_EQ(ReadAvailable(analyzer), framed.toLatin1() + linktest::Frame("2L|1|N"));
}

TEST_F(TClientSendTest, ChecksumIsTheSumOfTheBytesOnTheWire)
{
    struct TCase
    {
        int encoding;
        QString text;
    };
    const TCase cases[] = {
        {10, QStringLiteral("1L|1|N")},
        {20, QStringLiteral("1L|1|N")},
        {30, QStringLiteral("1L|1|N")},
        {40, QStringLiteral("1L|1|N")},
        {99, QStringLiteral("1L|1|N")},
        {20, QStringLiteral("1P|1||Mèñez")},
        {10, QStringLiteral("1P|1||Mèñez")},
        {40, QStringLiteral("1P|1||Mèñez")},
        {99, QStringLiteral("1P|1||€")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.encoding).arg(c.text).toStdString());
        Configure(c.encoding, QStringLiteral("Generic"));
        client->outputBuffer = {{c.text}};
        client->StartTransmission();
        ReadAvailable(analyzer);
        client->SendNextMessageToAnalyzer();
        const QByteArray wire = ReadAvailable(analyzer);
        // The sum is taken after encoding. An è sent as the single byte E8 adds 232, but as the
        // UTF-8 pair C3 A8 it adds 363, so one text can have several checksums.
        const QByteArray text = TTextCodec::EncodeBySetting(c.encoding, c.text);
        if (c.encoding == 30) {
            // In UTF-16 the high bytes of these characters are zero and add nothing, so the sum
            // 0x204 and its digits 04 are those of the single-byte encodings. The digits
            // themselves are encoded in two bytes as well.
            ASSERT_EQ(wire, TTextCodec::EncodeUtf16LE(Frame(c.text, QStringLiteral("04"))));
        } else {
            ASSERT_EQ(wire, linktest::Frame(text));
            if (c.text == u"1L|1|N") {
                // The last four bytes are the two digits, CR and LF.
                EXPECT_EQ(wire.right(4).left(2), QByteArray("04"));
            }
        }
        client->SendNextMessageToAnalyzer();
        ReadAvailable(analyzer);
    }
}

TEST_F(TClientSendTest, Utf16FramesAreTwoBytesPerCharacterAndControlsOneByte)
{
    Configure(30, QStringLiteral("Generic"));
    client->outputBuffer = {{QStringLiteral("1L|1|N")}};
    client->StartTransmission();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x05"));
    client->SendNextMessageToAnalyzer();
    const QByteArray frame = ReadAvailable(analyzer);
    // Six characters of text and seven of framing make 13 characters, two bytes each. The ENQ and
    // EOT around the frame stay single bytes.
    EXPECT_EQ(frame.size(), 26);
    EXPECT_EQ(frame, TTextCodec::EncodeUtf16LE(Frame(QStringLiteral("1L|1|N"), QStringLiteral("04"))));
    client->SendNextMessageToAnalyzer();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x04"));
}

TEST_F(TClientSendTest, AResendRepeatsTheBytesFirstWritten)
{
    // The accented letters are where encodings differ, so a resend that encoded the text afresh
    // after the change of setting would not match the first bytes.
    for (const int encoding : {20, 30, 40}) {
        SCOPED_TRACE(encoding);
        Configure(encoding, QStringLiteral("Generic"));
        client->outputBuffer = {{QStringLiteral("1P|1||Conceição")}};
        client->StartTransmission();
        ReadAvailable(analyzer);
        client->SendNextMessageToAnalyzer();
        const QByteArray first = ReadAvailable(analyzer);
        // A change of the setting in the middle of a transmission changes nothing of it.
        Configure(10, QStringLiteral("Generic"));
        client->HandleNAK();
        EXPECT_EQ(ReadAvailable(analyzer), first);
        client->SendNextMessageToAnalyzer();
        EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x04"));
    }
}

TEST_F(TClientSendTest, AQueuedResponseFollowsAfterTwoSeconds)
{
    client->outputBuffer = {{QStringLiteral("1H|a")}};
    // The nesting is sessions, groups, lines: one waiting session with one group of one line.
    client->pendingSessions = {{{QStringLiteral("1H|b")}}};
    client->StartTransmission();
    client->SendNextMessageToAnalyzer();
    client->SendNextMessageToAnalyzer();
    // The second ACK does all of this in one call: it sends EOT, pauses, loads the waiting session
    // and sends the next ENQ. The queued frame itself still waits for an ACK.
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("\x05") + linktest::Frame("1H|a") + "\x04\x05");
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("Iniciando envio da proxima resposta da fila (multi-query)...")));
    EXPECT_EQ(context->pauses, QList<int>{2000});
    EXPECT_EQ(client->role, MasterRole);
    EXPECT_TRUE(client->pendingSessions.isEmpty());
    client->SendNextMessageToAnalyzer();
    EXPECT_EQ(ReadAvailable(analyzer), linktest::Frame("1H|b"));
}

TEST_F(TClientSendTest, AQueuedResponseWithoutFlowControlFollowsWithoutEnq)
{
    client->transmissionMode = tmDirectTransmission;
    client->messageDelimiterMode = mdmNone;
    client->outputBuffer = {{QStringLiteral("H|a"), QStringLiteral("L|1|N")}};
    // Two sessions wait, and the single call below sends all three answers, with one pause before
    // each queued one.
    client->pendingSessions = {{{QStringLiteral("H|b"), QStringLiteral("L|1|N")}}, {{QStringLiteral("H|c")}}};
    client->SendResponseToAnalyzer();
    EXPECT_EQ(ReadAvailable(analyzer), QByteArray("H|a\rL|1|N\rH|b\rL|1|N\rH|c\r"));
    EXPECT_EQ(context->pauses, QList<int>({2000, 2000}));
    EXPECT_EQ(client->role, NeutralRole);
    EXPECT_FALSE(client->HasResponse());
    EXPECT_TRUE(client->pendingSessions.isEmpty());
    EXPECT_EQ(log.Lines().count(QStringLiteral("Iniciando envio da proxima resposta da fila (multi-query)...")), 2);
}

TEST_F(TClientSendTest, AWriteToAClosedPeerRaises)
{
    close(analyzer);
    // Keeps TearDown from closing the same descriptor number a second time, when it might already
    // belong to something else.
    analyzer = -1;
    client->outputBuffer = {{QStringLiteral("1H|a")}};
    EXPECT_THROW(client->StartTransmission(), ELinkError);
    // HandleNAK logs it instead.
    client->role = NeutralRole;
    client->HandleNAK();
    // Only the prefix is compared, because the rest is the text of the error that was caught.
    EXPECT_TRUE(log.Lines().last().startsWith(QStringLiteral("[ERRO] TClient.HandleNAK(): ")));
}

}  // namespace
