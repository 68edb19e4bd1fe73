#pragma once

#include <QString>
#include <QStringView>

#include "link/TInboundFramer.h"

class TClient;

// Cuts the units an analyzer sends (outside frames as they come, and the text
// of each complete frame) into record lines for the client's input buffer:
// the line still without its CR waits in the client's partialLine, a line is
// cleaned of the link's control characters and decoded once it is whole, and
// one without an ASTM record prefix is logged and left out. A line longer
// than kMaxLineUnits (TLinkTypes.h), and the record of a frame the framer
// dropped, are dropped up to their CR, so that a peer that sends without end
// cannot take the memory; both are logged with the count of units dropped.
// It owns the state of the line being dropped. One per connection, owned by
// its TClient and used only by the connection's thread; it writes through the
// client's log function and never throws.
class TLineCutter final
{
public:
    void ProcessReceivedLines(TClient& client, int pEncoding, QStringView pReceivedMessage, bool pReportEmpty);
    // The framer's output; the record a dropped frame belonged to is dropped
    // as well.
    void HandOnLines(TClient& client, int pEncoding, const TInboundFramer::TOutput& pOutput, bool pReportEmpty);
    // The transmission ends: the open frame is closed and the kept line, CR
    // or not, is cut.
    void FlushPartialLine(TClient& client, int pEncoding);
    // The connection ends: a line being dropped ends there.
    void EndOfConnection(TClient& client);
    // The record that the last, intermediate frame began never got its rest:
    // reported with what is kept of it.
    void ForgetOpenRecord(TClient& client, int pEncoding);
    // A line grew past kMaxLineUnits without a CR and what follows of it up to
    // the next CR is being dropped.
    bool DiscardingLine() const { return discardingLine; }

    // Whether the client's kept line, still without its CR, is a terminator
    // record: without flow control it is taken as it stands once the line
    // goes quiet.
    static bool IsUnterminatedTerminator(const TClient& client);
    // pAscii, when given, learns whether every unit of the result is below 0x80.
    static QString CleanLine(QStringView pLine, bool* pAscii = nullptr);
    static bool IsValidASTMPrefix(QStringView pTrimmed);

private:
    struct TCut
    {
        int taken = 0;         // lines that reached the input buffer
        bool dropped = false;  // a line was too long
    };

    // CleanLine of the units from pFrom up to the next CR (pAtCR) or to the
    // end, into pLine; returns where that CR is, or the size of pUnits.
    static qsizetype CutLine(QStringView pUnits, qsizetype pFrom, QString& pLine, bool& pAscii, bool pAtCR);
    // The lines of pKept (no CR in it) followed by pMessage (a CR in it when
    // pKept is not empty).
    TCut CutLines(TClient& client, int pEncoding, const QString& pKept, QStringView pMessage);
    // Ends a dropped line at the first CR of pMessage and leaves pMessage what
    // follows; false when nothing does.
    bool SkipDroppedUnits(TClient& client, QStringView& pMessage, bool& pReportEmpty);
    // pUnits, without a CR, continue the kept line.
    void ExtendPartialLine(TClient& client, int pEncoding, QStringView pUnits);
    // pAscii: every unit of pLine is below 0x80 (it reads the same in every
    // encoding but UTF-16).
    bool AcceptLine(TClient& client, int pEncoding, QString pLine, bool pAscii);
    // Drops the kept line, and what follows of it up to its CR.
    void DropOpenRecord(TClient& client, int pEncoding);
    // Drops the kept line once it is longer than kMaxLineUnits (TLinkTypes.h).
    void BoundPartialLine(TClient& client, int pEncoding);
    // Ends the dropping of a line that grew too long, pUnits more units of it dropped.
    void EndDiscardedLine(TClient& client, qsizetype pUnits);
    // A character still incomplete when the transmission ends is dropped.
    static void DropIncompleteCharacter(TClient& client, int pEncoding);
    static void LogDroppedLine(TClient& client, int pEncoding, QStringView pStart);
    static void LogEndOfDroppedLine(TClient& client, qsizetype pUnits);

    bool discardingLine = false;
    qsizetype discardedUnits = 0;
};
