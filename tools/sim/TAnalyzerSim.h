#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QString>
#include <QStringList>

class TSimConnection;

// Text encoding of the simulated analyzer, one per value of Quillon's
// "encoding" setting: ascii 10, utf8 20, utf16 30, latin1 40, win1252 any other
// (Quillon then reads Windows-1252 and answers in 7-bit ASCII).
enum TSimEncoding : std::uint8_t
{
    seAscii,
    seUtf8,
    seLatin1,
    seWin1252,
    seUtf16,
};

// How a session ended; the values are the exit codes of quillon-sim.
enum TSimOutcome : std::uint8_t
{
    soOk = 0,
    soInputError = 1,       // a sample identifier or record that cannot be sent
    soConnectionError = 2,  // refused, unreachable, or closed by the host
    soProtocolError = 3,    // an unexpected byte, refused frames, a bad answer frame
    soTimeout = 4,          // an E1381 timer ran out, or a query got no answer
    soEmptyAnswer = 5,      // the host answered a query with no record
};

struct TSimOptions
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 6000;
    // Non-zero: the analyzer is the server, listening on host:listenPort for
    // the host to connect (as long as connectWaitMs).
    quint16 listenPort = 0;
    int connectWaitMs = 60000;
    // Non-empty: a serial line instead of TCP, with its framing.
    QString serialDevice;
    int baudRate = 9600;
    int dataBits = 8;
    char parity = 'N';
    int stopBits = 1;
    // Plain record lines ending in CR, without ENQ, frames, ACK or EOT.
    bool plain = false;
    // One byte per write, as a serial-to-TCP bridge forwards them.
    bool byteByByte = false;
    // Pause before each write (each byte with byteByByte); -1: 1 ms byte by
    // byte, none otherwise.
    int delayMs = -1;
    // Quillon's default setting (20), which quillon-demo's configuration keeps.
    TSimEncoding encoding = seUtf8;
    // Sender name of the header record (H.5); Quillon tells some dialects by it.
    QString sender = QStringLiteral("quillon-sim");
    // Take answer frames whose text does not begin with a frame number (as
    // Quillon's "astm" and "astm4" dialects send them) instead of refusing them.
    bool acceptUnnumberedFrames = false;

    // ASTM E1381 timers, in milliseconds.
    int senderMs = 15000;          // reply to our ENQ or frame
    int receiverMs = 30000;        // the host's next frame or EOT; also its answer to a query
    int busyDelayMs = 10000;       // after a NAK to our ENQ
    int contentionDelayMs = 1000;  // after the host's ENQ crossed ours
    // Attempts per frame (and per ENQ) before the transmission is given up.
    int maxAttempts = 6;
    // Characters of text per frame, the record's CR included; longer records
    // travel in intermediate (ETB) frames.
    int frameTextLimit = 240;

    // Every byte sent ("--> ") and received ("<-- "), control characters as
    // tags (<STX>); none when empty.
    std::function<void(const QString&)> transcript;
    // Notes that do not end the session (an answer that is not valid text).
    std::function<void(const QString&)> warning;
};

struct TSimResult
{
    TSimOutcome outcome = soOk;
    QString error;        // one line, empty on success
    QStringList records;  // the host's answer to a query, decoded
    bool Ok() const { return outcome == soOk; }
};

// One simulated analyzer on one TCP connection: it sends a host query or a
// result message as a strict ASTM E1381 instrument (ENQ, numbered frames with
// checksums, intermediate frames for long records, resends on NAK, EOT) or as
// plain record lines, and receives the host's answer, checking every frame.
// Blocking, without an event loop; one object belongs to one thread, and many
// objects may run at once on threads of their own. The connection is opened by
// the first message and kept for the next ones until Close(), the destructor,
// or an error closes it.
class TAnalyzerSim final
{
public:
    explicit TAnalyzerSim(TSimOptions pOptions);
    ~TAnalyzerSim();

    TAnalyzerSim(const TAnalyzerSim&) = delete;
    TAnalyzerSim& operator=(const TAnalyzerSim&) = delete;

    // Sends a query for pSampleIds and returns the host's answer records.
    TSimResult Query(const QStringList& pSampleIds);
    // Sends pRecords as one result message; the host answers nothing.
    TSimResult SendResults(const QStringList& pRecords);
    void Close();

    // The query message: a header, one Q record per sample (the specimen ID in
    // the second component of Q.3, as ASTM E1394 places it) and a terminator.
    static QStringList QueryMessage(const QStringList& pSampleIds, const QString& pSender, const QDateTime& pNow);
    // The records of a file: lines ended by CR, CR LF or LF, blank lines
    // dropped. Read as UTF-8 when the bytes are valid UTF-8, otherwise as
    // Windows-1252 (the encoding of Quillon's result files).
    static QStringList RecordsOfFile(const QByteArray& pBytes);
    // "ascii", "utf8", "latin1", "win1252" or "utf16", letter case ignored.
    static bool ParseEncoding(const QString& pName, TSimEncoding& pEncoding);
    // The name ParseEncoding takes for pEncoding.
    static QString EncodingName(TSimEncoding pEncoding);
    // The simulator's encoding for Quillon's "encoding" setting.
    static TSimEncoding EncodingOfSetting(int pSetting);
    // Quillon's "encoding" setting (tcpServer/encoding) in its configuration
    // file pFileName; false with pError when the file cannot be read, is no
    // JSON object or holds no integer there. The file is only read.
    static bool SettingOfConfigFile(const QString& pFileName, int& pSetting, QString& pError);
    // Quillon's default "encoding" setting, which the demonstration keeps.
    static constexpr int kDefaultSetting = 20;

private:
    TSimResult Run(const QStringList& pRecords, bool pExpectAnswer);
    void Connect();
    void SendWithFlowControl(const QStringList& pRecords);
    void SendPlain(const QStringList& pRecords);
    QStringList ReceiveWithFlowControl();
    QStringList ReceivePlain();

    void Establish();
    void SendFrame(const QString& pFrame, int pNumber);

    QString UnitsOf(const QString& pText) const;
    QString TextOf(QStringView pUnits) const;
    QString Shown(QStringView pUnits) const;
    void WriteUnits(const QString& pUnits, const QString& pShown);
    void WriteControl(char16_t pControl);

    TSimOptions options;
    std::unique_ptr<TSimConnection> connection;
};
