/*
 * Drives the simulator through good and bad conversations with a small scripted host, then checks
 * its exit code, its output and the bytes it sent. For each row of the case table the test starts
 * a TScriptedHost, whose thread accepts one connection and runs the row's script on a THost, while
 * the test's own thread runs the simulator to its end. Join must come before the recorded bytes
 * and frames are looked at, since the host's thread writes them without a lock. Two further tests
 * need no host: one has its connection refused, the other gives arguments that are rejected.
 */
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "SimTestSupport.h"

// quillon-sim against a host written here that answers by a script: NAKs,
// silence, broken frames, long records. Each host takes one connection on
// 127.0.0.1 with an OS-chosen port.

namespace {

using namespace Qt::Literals::StringLiterals;
using linktest::Frame;

// Limits the wait for the connection and for each single byte, not a script as a whole. It is far
// above the timeouts of 300 and 5000 ms that cases pass to the simulator, so it does not cut those
// short.
constexpr auto kDeadline = std::chrono::seconds(60);

// Ends a script when the simulator does not do what it says.
struct EScriptEnd : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The host's side of one connection, used by the host's thread only until the
// test joins it.
class THost
{
public:
    // The descriptor is only borrowed: the thread in TScriptedHost closes it once the script is
    // over.
    explicit THost(int pFd)
        : fd(pFd)
    {}

    char Read()
    {
        // Fixed once before the loop, so that an interrupted call does not extend the wait.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd item{fd, POLLIN, 0};
            if (left <= 0 || poll(&item, 1, int(left)) == 0) {
                throw EScriptEnd("nothing from the simulator within the deadline");
            }
            char byte = 0;
            const ssize_t got = recv(fd, &byte, 1, 0);
            if (got == 1) {
                // Recorded before anyone judges it, so a byte that Expect rejects still shows up
                // in received.
                received.append(byte);
                return byte;
            }
            // Zero means the simulator closed its end, and an error other than an interruption is
            // treated the same. The flag tells the thread that there is no close left to wait for.
            if (got == 0 || errno != EINTR) {
                closed = true;
                throw EScriptEnd("the simulator closed the connection");
            }
        }
    }

    void Expect(char pByte)
    {
        const char byte = Read();
        if (byte != pByte) {
            // Control bytes are shown as decimal numbers: a NAK where an ACK was due reads
            // "expected byte 6, received 21".
            throw EScriptEnd("expected byte " + std::to_string(int(pByte)) + ", received " + std::to_string(int(byte)));
        }
    }

    // EOT alone, or a whole frame from STX through LF.
    QByteArray ReadFrameOrEot()
    {
        QByteArray bytes(1, Read());
        if (bytes == "\x04") {
            return bytes;
        }
        if (bytes != "\x02") {
            throw EScriptEnd("expected STX or EOT, received " + ::testing::PrintToString(bytes));
        }
        // The first LF ends the frame, because the text, the checksum digits and the CR before it
        // hold none.
        while (!bytes.endsWith('\n')) {
            bytes.append(Read());
        }
        return bytes;
    }

    void Send(const QByteArray& pBytes)
    {
        // Without MSG_NOSIGNAL, writing to a connection the simulator has closed would raise
        // SIGPIPE and end the whole test program. A partial write counts as a failure too.
        if (::send(fd, pBytes.constData(), size_t(pBytes.size()), MSG_NOSIGNAL) != pBytes.size()) {
            throw EScriptEnd("send failed");
        }
    }

    // The simulator's transmission: its ENQ acknowledged, then every frame
    // answered by pReply (ACK when none), up to its EOT.
    void Receive(const std::function<char(const QByteArray&)>& pReply = {})
    {
        Expect('\x05');
        Send("\x06");
        // The EOT ends the loop and is not stored in frames, though it is in received. A frame is
        // stored before it is answered, so a refused frame and its repeat are both in the list.
        for (QByteArray frame = ReadFrameOrEot(); frame != "\x04"; frame = ReadFrameOrEot()) {
            frames.append(frame);
            Send(QByteArray(1, pReply ? pReply(frame) : '\x06'));
        }
    }

    // The host's own transmission of pFrames, each to be acknowledged.
    void Answer(const QList<QByteArray>& pFrames)
    {
        // An empty list is allowed and gives a transmission of ENQ and EOT with nothing between
        // them.
        Send("\x05");
        Expect('\x06');
        for (const QByteArray& frame : pFrames) {
            Send(frame);
            Expect('\x06');
        }
        Send("\x04");
    }

    // Waits until the simulator closes its end.
    void WaitForClose()
    {
        // Read leaves the endless loop by throwing, either at the close or when the deadline
        // passes. On the way it goes on filling received, which is how the checks see an EOT that
        // is sent after a script has gone silent.
        try {
            for (;;) {
                Read();
            }
        } catch (const EScriptEnd&) {
        }
    }

    const int fd;
    QByteArray received;       // every byte the simulator sent
    QList<QByteArray> frames;  // the frames of its transmissions, repeats included
    QString problem;
    bool closed = false;
};

using TScript = std::function<void(THost&)>;

// A listening socket whose thread takes one connection and runs a script on it.
class TScriptedHost
{
public:
    // The socket is already listening when the constructor returns, so the simulator may be
    // started at once; its connection waits in the queue until the thread accepts it.
    explicit TScriptedHost(TScript pScript)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address was zeroed, so its port is 0 and the system picks a free one; getsockname
        // then writes the real port back into the same structure.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0
            || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port = ntohs(address.sin_port);
        // The thread uses this object's members, so the object must stay where it is and outlive
        // the thread; the destructor's Join sees to that.
        thread = std::thread([this, script = std::move(pScript)] {
            pollfd item{listener, POLLIN, 0};
            // Gives up after the deadline, so Join also returns when the simulator never connects.
            // In that case host stays null.
            if (poll(&item, 1, int(std::chrono::milliseconds(kDeadline).count())) <= 0) {
                problem = u"no connection from the simulator"_s;
                return;
            }
            host = std::make_unique<THost>(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            try {
                script(*host);
            } catch (const EScriptEnd& e) {
                problem = QString::fromStdString(e.what());
            }
            // Leaves closing to the simulator. If the host hung up as soon as its script returned,
            // a test of silence would turn into one of a lost connection.
            if (!host->closed) {
                host->WaitForClose();
            }
            ::close(host->fd);
        });
    }

    ~TScriptedHost()
    {
        // The thread polls the listener, so it has to end before the listener is closed.
        // Destroying a std::thread that is still joinable would terminate the program.
        Join();
        ::close(listener);
    }

    // Waits for the script's end; afterwards host and problem may be read.
    void Join()
    {
        // Makes a second call harmless: a test joins first, and the destructor calls this again.
        if (thread.joinable()) {
            thread.join();
        }
    }

    quint16 port = 0;
    std::unique_ptr<THost> host;
    QString problem;

private:
    int listener = -1;
    std::thread thread;
};

// The digit in front of each text is the frame number. It belongs to the frame, so kAnswerRecords,
// the expected stdout, has the same records without it.
const QList<QByteArray> kAnswer = {
    Frame("1H|\\^&|||host|||||||P|1"), Frame("2P|1|||1000001|MARIA"), Frame("3O|1|1000001||^^^GLU"), Frame("4L|1|N")};
const QStringList kAnswerRecords = {
    u"H|\\^&|||host|||||||P|1"_s, u"P|1|||1000001|MARIA"_s, u"O|1|1000001||^^^GLU"_s, u"L|1|N"_s};

// A result message in a file whose lines end in CR LF, LF and CR.
const QByteArray kResultsFile =
    "H|\\^&|||sim-test|||||||P|1\r\nP|1||SMP01\nO|1|SMP01||^^^GLU\rR|1|^^^GLU|98|mg/dL\r\n\r\nL|1|N\n";
// The file has an empty line before its L record. It yields no frame and takes no number, so the
// terminator is frame 5 and the simulator reports five records.
const QList<QByteArray> kResultFrames = {Frame("1H|\\^&|||sim-test|||||||P|1"),
                                         Frame("2P|1||SMP01"),
                                         Frame("3O|1|SMP01||^^^GLU"),
                                         Frame("4R|1|^^^GLU|98|mg/dL"),
                                         Frame("5L|1|N")};

void ExpectFrames(const THost& pHost, const QList<QByteArray>& pFrames)
{
    EXPECT_EQ(pHost.frames, pFrames);
}

// The text of the frames that carry the record after the header, checked
// frame by frame: numbers from 2, intermediate frames of at most 240
// characters of text, the last one ending in CR ETX.
void ExpectRecordInFrames(const THost& pHost, const QByteArray& pRecord, int pFrames)
{
    // The two extra frames are the header, at index 0, and the terminator at the end.
    ASSERT_EQ(pHost.frames.size(), pFrames + 2);
    QByteArray joined;
    for (int i = 1; i <= pFrames; ++i) {
        const QByteArray& frame = pHost.frames.at(i);
        const bool last = i == pFrames;
        // The 7 bytes left out are STX, the number, the end mark, two checksum digits, CR and LF.
        const QByteArray text = frame.mid(2, frame.size() - 7);  // after STX and the number, before the end
        // Numbers run from 1 to 7, then 0, then 1 again. The record starts at frame 2, so i = 6
        // expects '7' and i = 7 expects '0'.
        EXPECT_EQ(frame.at(1), char('0' + (i + 1) % 8)) << i;
        EXPECT_LE(text.size(), 240) << i;
        // Building the frame again from its own text checks the end mark and the checksum. Frame
        // adds the CR itself unless the frame is intermediate, so the CR is first cut from the
        // last piece.
        EXPECT_EQ(frame, Frame(frame.mid(1, 1) + (last ? text.chopped(1) : text), !last)) << i;
        joined += text;
    }
    EXPECT_EQ(joined, pRecord + "\r");
    EXPECT_EQ(pHost.frames.last(), Frame(QByteArray(1, char('0' + (pFrames + 2) % 8)) + "L|1|N"));
}

struct TScriptCase
{
    const char* name;
    // The text "FILE" is replaced only where it is a whole argument.
    QStringList arguments;  // after --host and --port; "FILE" names the file below
    QByteArray file;
    TScript script;
    // The rows use 0 for success, 2 for a lost connection, 3 for a transmission refused or broken
    // off, 4 for a timeout and 5 for an answer without records.
    int exitCode;
    QString error;       // part of the one stderr line; empty when stderr must be empty
    // "PORT" stands for the port number, which is known only once the host is listening.
    QStringList output;  // stdout lines
    // May be empty, and then only the exit code and the output are compared.
    std::function<void(const THost&)> check;
};

void PrintTo(const TScriptCase& pCase, std::ostream* pOut)
{
    *pOut << pCase.name;
}

QByteArray RecordOf(int pLength)
{
    QByteArray record = "R|1|^^^GLU|";
    while (record.size() < pLength) {
        // Each letter depends on its position, so a piece that is lost, repeated or out of place
        // changes the joined text. The fixed start is 11 characters long, so the first letter is
        // 'A' + 11 = 'L'; a shift by one full frame moves the letters by 240 % 26 = 6.
        record += char('A' + record.size() % 26);
    }
    return record;
}

QByteArray HeaderAndRecord(const QByteArray& pRecord)
{
    // The header takes frame 1, so the record under test begins at frame 2, as
    // ExpectRecordInFrames assumes.
    return "H|\\^&|||sim-test|||||||P|1\n" + pRecord + "\nL|1|N\n";
}

// A script plays only the host's side, and returning from it means silence, not a hang-up. The two
// lengths 239 and 240 lie on either side of the frame limit: with its CR the first makes 240
// characters and fits one frame, while the second makes 241 and leaves the CR alone in a second
// frame.
const TScriptCase kCases[] = {
    {"NakOnTheFirstFrameThenAck",
     {u"result"_s, u"FILE"_s},
     kResultsFile,
     [](THost& h) {
         int frames = 0;
         // Refuses only the first frame it sees. The simulator must then send the same frame again
         // under the same number, which is why the check expects frame 1 twice.
         h.Receive([&](const QByteArray&) { return ++frames == 1 ? '\x15' : '\x06'; });
     },
     0,
     {},
     {u"sent 5 records to 127.0.0.1:PORT"_s},
     [](const THost& h) {
         QList<QByteArray> expected = kResultFrames;
         expected.prepend(kResultFrames.first());
         ExpectFrames(h, expected);
         EXPECT_TRUE(h.received.endsWith(kResultFrames.last() + "\x04"));
     }},
    {"NakForever",
     {u"result"_s, u"FILE"_s},
     kResultsFile,
     [](THost& h) { h.Receive([](const QByteArray&) { return '\x15'; }); },
     3,
     u"frame 1 refused by NAK 6 times; transmission given up"_s,
     {},
     [](const THost& h) {
         // Six attempts at the first frame, then EOT.
         ExpectFrames(h, QList<QByteArray>(6, kResultFrames.first()));
         EXPECT_TRUE(h.received.endsWith(kResultFrames.first() + "\x04"));
     }},
    {"HostNeverAnswersTheEnq",
     {u"--timeout-ms"_s, u"300"_s, u"result"_s, u"FILE"_s},
     kResultsFile,
     [](THost& h) { h.Expect('\x05'); },
     4,
     u"no reply to ENQ within 300 ms"_s,
     {},
     [](const THost& h) { EXPECT_EQ(h.received, "\x05\x04"); }},
    {"HostNeverAnswersAFrame",
     {u"--timeout-ms"_s, u"300"_s, u"result"_s, u"FILE"_s},
     kResultsFile,
     [](THost& h) {
         h.Expect('\x05');
         h.Send("\x06");
         // No reply follows. The thread goes on reading after the script returns, so the EOT with
         // which the simulator gives up is still recorded.
         h.frames.append(h.ReadFrameOrEot());
     },
     4,
     u"no reply to frame 1 within 300 ms"_s,
     {},
     [](const THost& h) { EXPECT_TRUE(h.received.endsWith(kResultFrames.first() + "\x04")); }},
    {"QueryAnswered",
     {u"query"_s, u"1000001"_s, u"2000002"_s},
     {},
     [](THost& h) {
         h.Receive();
         h.Answer(kAnswer);
     },
     0,
     {},
     kAnswerRecords,
     [](const THost& h) {
         ASSERT_EQ(h.frames.size(), 4);
         // Only the start is compared, because the header goes on with the time of the run.
         EXPECT_TRUE(h.frames.at(0).startsWith("\x02"
                                               "1H|\\^&|||quillon-sim|||||||P|1|"));
         EXPECT_EQ(h.frames.at(1), Frame("2Q|1|^1000001||^^^ALL||||||||O"));
         EXPECT_EQ(h.frames.at(2), Frame("3Q|2|^2000002||^^^ALL||||||||O"));
         EXPECT_EQ(h.frames.at(3), Frame("4L|1|N"));
     }},
    {"AnswerFrameWithABadChecksumIsRefusedAndItsResendTaken",
     {u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Receive();
         h.Send("\x05");
         h.Expect('\x06');
         QByteArray broken = kAnswer.first();
         // A frame ends in two checksum digits, CR and LF, so size - 3 is the second digit.
         // Replacing '0' by '1' and anything else by '0' makes sure that it changes.
         broken[broken.size() - 3] = broken.at(broken.size() - 3) == '0' ? '1' : '0';
         h.Send(broken);
         h.Expect('\x15');
         // Starts over with frame 1: the refused frame must not have moved the simulator's
         // expected number on, nor left a record behind.
         for (const QByteArray& frame : kAnswer) {
             h.Send(frame);
             h.Expect('\x06');
         }
         h.Send("\x04");
     },
     0,
     {},
     kAnswerRecords,
     {}},
    {"AnswerFrameWithALowerCaseChecksumIsRefused",
     {u"--timeout-ms"_s, u"5000"_s, u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Receive();
         h.Send("\x05");
         h.Expect('\x06');
         // The literal is split because a hex escape takes in every hex digit that follows:
         // "\x03fc" would be read as one escape. The bytes from '1' through ETX add up to 508,
         // which is 0x1FC, so the value is right and only its lower case is at fault.
         h.Send("\x02"
                "1L|1|F\r\x03"
                "fc\r\n");  // the sum is 0xFC
         h.Expect('\x15');
         h.Send("\x04");
     },
     3,
     u"the host ended its answer after a refused frame: bad checksum in frame: received fc, computed FC"_s,
     {},
     {}},
    {"AnswerFrameOutOfSequenceIsRefused",
     {u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Receive();
         h.Send("\x05");
         h.Expect('\x06');
         // The simulator has to answer every attempt with a NAK and keep waiting for frame 1; it
         // reports the error only when the EOT arrives.
         for (int attempt = 0; attempt < 4; ++attempt) {
             h.Send(Frame("3H|\\^&|||host|||||||P|1"));
             h.Expect('\x15');
         }
         h.Send("\x04");
     },
     3,
     u"the host ended its answer after a refused frame: frame number 3 where 1 was expected"_s,
     {},
     {}},
    {"AnswerFrameRepeatedAfterALostAckIsTakenOnce",
     {u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Receive();
         h.Send("\x05");
         h.Expect('\x06');
         // The loop below sends this frame again, as a host does when the ACK did not reach it.
         // Both copies are acknowledged, but the record must be printed once.
         h.Send(kAnswer.at(0));
         h.Expect('\x06');
         for (const QByteArray& frame : kAnswer) {
             h.Send(frame);
             h.Expect('\x06');
         }
         h.Send("\x04");
     },
     0,
     {},
     kAnswerRecords,
     {}},
    {"UnnumberedAnswerFramesRefused",
     {u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Receive();
         h.Send("\x05");
         h.Expect('\x06');
         // The H of the record stands where the frame number should be.
         h.Send(Frame("H|\\^&|||host|||||||P|1"));
         h.Expect('\x15');
         h.Send("\x04");
     },
     3,
     u"frame without a frame number (its text begins \"H|\\^&|||\")"_s,
     {},
     {}},
    {"UnnumberedAnswerFramesAccepted",
     {u"--accept-unnumbered"_s, u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Receive();
         h.Answer({Frame("H|\\^&|||host|||||||P|1"), Frame("P|1"), Frame("L|1|N")});
     },
     0,
     {},
     {u"H|\\^&|||host|||||||P|1"_s, u"P|1"_s, u"L|1|N"_s},
     {}},
    {"AnswerRecordOverIntermediateFramesAndSeveralRecordsInAFrame",
     {u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Receive();
         // One record may span frames, and one frame may hold several records. The first frame
         // ends in "P|1|||100" and the second, after its number 2, goes on with "0001|MARIA",
         // which joins to "P|1|||1000001|MARIA"; the CR then starts the O record.
         h.Answer(
             {Frame("1H|\\^&|||host|||||||P|1\rP|1|||100", true), Frame("20001|MARIA\rO|1|1000001"), Frame("3L|1|N")});
     },
     0,
     {},
     {u"H|\\^&|||host|||||||P|1"_s, u"P|1|||1000001|MARIA"_s, u"O|1|1000001"_s, u"L|1|N"_s},
     {}},
    {"AnswerEndedInsideARecord",
     {u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Receive();
         // The only frame is intermediate, so its record is still open when the EOT comes. That
         // gives exit code 3, not the 5 of an answer without records.
         h.Answer({Frame("1H|\\^&|||host", true)});
     },
     3,
     u"the host ended its answer inside a record"_s,
     {},
     {}},
    {"QueryWithoutAnswer",
     {u"--timeout-ms"_s, u"300"_s, u"query"_s, u"1000001"_s},
     {},
     [](THost& h) { h.Receive(); },
     4,
     u"no answer from the host within 300 ms"_s,
     {},
     {}},
    {"EmptyAnswer",
     {u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Receive();
         h.Answer({});
     },
     5,
     u"the host's answer held no record"_s,
     {},
     {}},
    {"HostClosesDuringTheQuery",
     {u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         h.Expect('\x05');
         h.Send("\x06");
         h.frames.append(h.ReadFrameOrEot());
         // Shuts the connection down but leaves the descriptor open, because the host's thread
         // closes it later. The read that follows in WaitForClose returns at once.
         shutdown(h.fd, SHUT_RDWR);
     },
     2,
     u"the host closed the connection while waiting for the reply to frame 1"_s,
     {},
     {}},
    {"RecordOf239CharactersInOneFrame",
     {u"result"_s, u"FILE"_s},
     HeaderAndRecord(RecordOf(239)),
     [](THost& h) { h.Receive(); },
     0,
     {},
     {u"sent 3 records to 127.0.0.1:PORT"_s},
     [](const THost& h) { ExpectRecordInFrames(h, RecordOf(239), 1); }},
    {"RecordOf240CharactersInTwoFrames",
     {u"result"_s, u"FILE"_s},
     HeaderAndRecord(RecordOf(240)),
     [](THost& h) { h.Receive(); },
     0,
     {},
     {u"sent 3 records to 127.0.0.1:PORT"_s},
     [](const THost& h) { ExpectRecordInFrames(h, RecordOf(240), 2); }},
    {"LongRecordInIntermediateFrames",
     {u"result"_s, u"FILE"_s},
     HeaderAndRecord(RecordOf(1700)),
     [](THost& h) { h.Receive(); },
     0,
     {},
     {u"sent 3 records to 127.0.0.1:PORT"_s},
     // 1701 characters with the CR: seven full frames and one of 21; the
     // numbers run 2 to 7, 0, 1 and the terminator's frame is 2.
     [](const THost& h) { ExpectRecordInFrames(h, RecordOf(1700), 8); }},
    {"PlainLinesAndAPlainAnswer",
     {u"--plain"_s, u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         QByteArray lines;
         while (!lines.endsWith("L|1|N\r")) {
             lines.append(h.Read());
         }
         // The last record also ends in CR, so the split gives three records and an empty entry,
         // hence the size of 4 in the check.
         h.frames = lines.split('\r');
         // Mixes CR and CR LF as line ends. Without frames a leading digit is part of the line, so
         // the output keeps it.
         h.Send("1H|\\^&|||host\r2P|1|||1000001\r\n3L|1|N\r");
     },
     0,
     {},
     {u"1H|\\^&|||host"_s, u"2P|1|||1000001"_s, u"3L|1|N"_s},
     [](const THost& h) {
         ASSERT_EQ(h.frames.size(), 4);
         EXPECT_TRUE(h.frames.at(0).startsWith("H|\\^&|||quillon-sim|||||||P|1|"));
         EXPECT_EQ(h.frames.at(1), "Q|1|^1000001||^^^ALL||||||||O");
         EXPECT_EQ(h.frames.at(2), "L|1|N");
     }},
    {"PlainAnswerWithoutTerminator",
     {u"--plain"_s, u"--timeout-ms"_s, u"300"_s, u"query"_s, u"1000001"_s},
     {},
     [](THost& h) {
         QByteArray lines;
         while (!lines.endsWith("L|1|N\r")) {
             lines.append(h.Read());
         }
         // Two complete records but no L: the simulator must time out and print nothing of the
         // partial answer.
         h.Send("H|\\^&|||host\rP|1\r");
     },
     4,
     u"the host's answer stopped for 300 ms before its terminator record (L)"_s,
     {},
     {}},
};

class TSimAgainstScriptedHost : public ::testing::TestWithParam<TScriptCase>
{};

TEST_P(TSimAgainstScriptedHost, FollowsTheLinkProtocol)
{
    const TScriptCase& c = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(u"message.txt"_s);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.file);
    }
    // Started before the simulator, because its port is one of the arguments.
    TScriptedHost host(c.script);
    const QString port = QString::number(host.port);
    QStringList arguments = {u"--host"_s, u"127.0.0.1"_s, u"--port"_s, port};
    for (const QString& argument : c.arguments) {
        arguments.append(argument == u"FILE" ? path : argument);
    }

    const simtest::TSimRun run = simtest::RunSim(arguments);
    host.Join();

    EXPECT_EQ(run.exitCode, c.exitCode) << simtest::Describe(run);
    QStringList output = c.output;
    output.replaceInStrings(u"PORT"_s, port);
    EXPECT_EQ(run.out, output) << simtest::Describe(run);
    if (c.error.isEmpty()) {
        // A successful run must print nothing at all on stderr, not even a warning.
        EXPECT_EQ(run.err, QString());
    } else {
        EXPECT_TRUE(run.err.startsWith(u"quillon-sim: "_s)) << simtest::Describe(run);
        EXPECT_TRUE(run.err.contains(c.error)) << simtest::Describe(run);
        EXPECT_EQ(run.err.count(u'\n'), 1) << simtest::Describe(run);
    }
    // Null means that no connection was ever accepted; the check below could not run without the
    // host.
    ASSERT_NE(host.host, nullptr) << host.problem.toStdString();
    if (c.check) {
        // Adds the reason a script stopped early to the message of any expectation that fails
        // inside the check.
        SCOPED_TRACE(host.problem.toStdString());
        c.check(*host.host);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TSimAgainstScriptedHost, ::testing::ValuesIn(kCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// Nothing listens on the port: the connection is refused.
TEST(TSimConnection, RefusedConnectionIsReported)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Holding the port without listening keeps it from being given to another process, so both
    // runs below are refused; the descriptor is closed only after them.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const QString port = QString::number(ntohs(address.sin_port));
    // Bound but not listening: connections to the port are refused.
    for (const QStringList& command :
         {QStringList{u"query"_s, u"1000001"_s}, QStringList{u"--plain"_s, u"query"_s, u"1"_s}}) {
        const simtest::TSimRun run = simtest::RunSim(QStringList{u"--port"_s, port} + command);
        EXPECT_EQ(run.exitCode, 2) << simtest::Describe(run);
        EXPECT_EQ(run.err, u"quillon-sim: cannot connect to 127.0.0.1:%1: Connection refused\n"_s.arg(port));
        EXPECT_TRUE(run.out.isEmpty());
    }
    ::close(fd);
}

// Input that cannot be sent is refused before any connection is made.
TEST(TSimInput, BadInputIsRefused)
{
    struct TRow
    {
        QStringList arguments;
        QString error;
    };
    const TRow rows[] = {
        {{u"query"_s}, u"quillon-sim: query wants at least one sample identifier\n"_s},
        {{u"query"_s, u"12|34"_s},
         u"quillon-sim: sample identifier \"12|34\" is empty or holds a delimiter (| \\ ^ &) or a control character\n"_s},
        {{u"result"_s, u"/nonexistent/file"_s},
         u"quillon-sim: cannot read /nonexistent/file: No such file or directory\n"_s},
        {{u"--encoding"_s, u"ebcdic"_s, u"query"_s, u"1"_s},
         u"quillon-sim: --encoding wants ascii, utf8, latin1, win1252 or utf16\n"_s},
        {{u"send"_s, u"1"_s}, u"quillon-sim: unknown command send: query or result\n"_s},
    };
    for (const TRow& row : rows) {
        // Port 1 only fills the option. A failed connection would end in exit code 2, so the 1
        // expected here shows that the arguments were rejected first.
        const simtest::TSimRun run = simtest::RunSim(QStringList{u"--port"_s, u"1"_s} + row.arguments);
        EXPECT_EQ(run.exitCode, 1) << simtest::Describe(run);
        EXPECT_EQ(run.err, row.error);
    }
}

}  // namespace
