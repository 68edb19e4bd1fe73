#pragma once

#include <functional>

#include <QString>
#include <QStringView>

struct TConnectionCounters;

// Follows the ASTM E1381 frames in what an analyzer sends. It works on units:
// the bytes as received, or the UTF-16 code units under that setting, each held
// as one QChar of the same value, so that nothing is decoded before a record is
// whole. It checks the checksum and number of every complete frame, recognises
// a frame sent again after a lost acknowledgement, joins a record continued
// over intermediate (ETB) frames, and hands on what the line cutter is to see:
// the units outside frames as they come, and the text of each frame once the
// frame is complete. Used only by the connection's thread. Where the link
// acknowledges frames, a frame whose checksum or number does not match is
// refused (handed on as nothing, so that the analyzer sends it again) until
// the analyzer repeats it unchanged: it then counts its own way, and such
// frames are kept with a warning for the rest of the connection. Where no
// acknowledgement exists, a bad frame is logged and kept.
class TInboundFramer final
{
public:
    using TLogFunction = std::function<void(const QString&)>;
    // Shows units as text for a log line.
    using TShowFunction = std::function<QString(QStringView)>;

    // What one call handed on.
    struct TOutput
    {
        QString lineUnits;        // for the line cutter, in order
        int completedFrames = 0;  // each owes the analyzer one acknowledgement
        bool plainData = false;   // units outside frames, other than a frame's closing CR LF
        bool frameData = false;   // units that belong to a frame
        // A frame of the record open at this point of lineUnits was dropped
        // (it grew too long): the record is dropped, up to its CR; -1 when none.
        qsizetype recordDroppedAt = -1;
        // The frame completed was refused: it owes the analyzer a NAK.
        bool refused = false;
    };

    // How a call takes the units.
    struct TFeedMode
    {
        // Stop right after a complete frame, and before a frame or an EOT
        // that follows other units, so that each frame is answered alone.
        bool oneFrame = false;
        // Frames are acknowledged: a bad one is refused.
        bool refuse = false;
    };

    // Returns how many of pUnits were taken: all of them, unless
    // pMode.oneFrame stopped the call early.
    qsizetype
    Feed(QStringView pUnits, TOutput& pOutput, const TShowFunction& pShow, const TLogFunction& pLog, TFeedMode pMode);
    qsizetype Feed(QStringView pUnits, TOutput& pOutput, const TShowFunction& pShow, const TLogFunction& pLog)
    {
        return Feed(pUnits, pOutput, pShow, pLog, TFeedMode{});
    }
    // Takes the CR LF that close the frame just completed, as far as pUnits
    // hold them; returns how many units it took. The frame has ended once
    // TrailerDue() is false: its LF came, or something else came instead.
    qsizetype TakeTrailer(QStringView pUnits);
    bool TrailerDue() const { return trailer != TTrailer::None; }
    // The frame last completed and kept is taken back as if it had never
    // come (it could not be stored): the analyzer will send it again. Only
    // right after the call that completed it.
    void TakeBackLastFrame();
    // Ends the open frame where it stands (it never got its ETX or ETB, or no
    // checksum followed it): its text is handed on unchecked.
    void CloseOpenFrame(TOutput& pOutput, const TLogFunction& pLog);
    bool FrameOpen() const { return state != TState::Outside; }
    // The records that the open frame's text holds so far, the last one
    // begun; 0 when no frame is open.
    qsizetype OpenRecords() const;
    // The last frame was intermediate and the record it began waits for the rest.
    bool RecordOpen() const { return recordOpen; }
    void ForgetOpenRecord() { recordOpen = false; }
    // A new transmission begins: frames count from 1 again.
    void StartTransmission();

    // Where each checksum warning is counted; none when null.
    TConnectionCounters* counters = nullptr;

private:
    enum class TState
    {
        Outside,
        Text,      // after STX
        Checksum,  // after ETX or ETB
    };
    enum class TTrailer
    {
        None,
        ExpectCR,
        ExpectLF,
    };

    // Each takes the units from pAt on in its state and returns where the
    // units left for the next state begin.
    qsizetype FeedOutside(QStringView pUnits, qsizetype pAt, TOutput& pOutput);
    qsizetype
    FeedText(QStringView pUnits, qsizetype pAt, TOutput& pOutput, const TShowFunction& pShow, const TLogFunction& pLog);
    // Drops the open frame's text once it is longer than kMaxFrameUnits.
    void BoundOpenFrame(QStringView pUnits, const TShowFunction& pShow, const TLogFunction& pLog);
    // pFrame: the frame's units from its number through ETX or ETB.
    void CompleteFrame(TOutput& pOutput, const TShowFunction& pShow, const TLogFunction& pLog, QStringView pFrame);
    enum class TVerdict
    {
        Take,
        Refuse,         // its checksum or its number does not match
        TakeAsCounted,  // the unchanged repeat of a refused frame
    };
    TVerdict
    RefuseFrame(QStringView pFrame, int pNumber, const std::function<QString()>& pShown, const TLogFunction& pLog);
    void CloseFrame(TOutput& pOutput, const TLogFunction& pLog, QStringView pFrame);
    // Whether the checksum received matches pFrame's; pComputed gets the one
    // computed.
    bool ChecksumMatches(QStringView pFrame, QString& pComputed) const;
    // Whether pNumber is the one expected next (or the last one's, for a
    // frame sent again with new text).
    bool NumberMatches(int pNumber) const;
    // A frame's units begin at pAt of the units being fed.
    void BeginFrame(qsizetype pAt);
    // The open frame's units so far, pUnits being the units fed.
    QStringView OpenFrame(QStringView pUnits) const;
    QStringView LastFrame() const;
    void HandOnText(QStringView pText, QChar pEnd, TOutput& pOutput);
    // A frame grew past kMaxFrameUnits (TLinkTypes.h) before its end: its text
    // was dropped as it came, and it ends now with pEnd (ETX, ETB, or nothing).
    void EndDroppedFrame(TOutput& pOutput, const TLogFunction& pLog, QChar pEnd);

    TState state = TState::Outside;
    QString frame;              // units from the frame digit through ETX or ETB, when begun by an earlier call
    char16_t checksum[2] = {};  // the checksum units received so far
    int checksumSize = 0;
    TTrailer trailer = TTrailer::None;
    bool recordOpen = false;
    TFeedMode mode;      // while Feed runs
    bool stop = false;   // while Feed runs: a frame completed in oneFrame mode
    int lastNumber = 0;  // the number of the last frame; 0 before the first one
    bool acceptedInTransmission = false;
    QString lastFrame;  // the last complete frame, for a repetition; empty when none
    // While Feed runs: the open frame lies in the units fed, from inCallStart
    // to inCallEnd, and frame holds nothing of it; -1 otherwise.
    qsizetype inCallStart = -1;
    qsizetype inCallEnd = -1;
    // While Feed runs: the last complete frame, when it lies in the units fed
    // (lastFrame is then older); null otherwise.
    QStringView lastInCall;
    // What the frame last completed and kept changed, for TakeBackLastFrame.
    struct TAccepted
    {
        int lastNumber = 0;
        QString lastFrame;
        bool recordOpen = false;
        bool acceptedInTransmission = false;
        QString refusedFrame;
        bool ownChecksums = false;
        bool ownNumbers = false;
    };
    TAccepted beforeLast;
    bool takeBackable = false;
    // The frame refused last, with the checksum it came with, and what was
    // wrong with it; empty when none.
    QString refusedFrame;
    bool refusedChecksum = false;
    bool refusedNumber = false;
    // The analyzer counts its own way: mismatches are only warned of.
    bool ownChecksums = false;
    bool ownNumbers = false;
    // Units of the open frame dropped so far (it grew too long); 0 when none.
    qsizetype droppedUnits = 0;
    QChar lastDropped;  // the last of them
};
