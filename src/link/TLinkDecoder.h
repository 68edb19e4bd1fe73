#pragma once

#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringView>

#include "link/TLinkTypes.h"

struct TConnectionCounters;

// Bytes of one analyzer connection to units and back to text. A unit is a
// byte as received, or a UTF-16 code unit under that setting, held as one
// QChar of its value: the frames and lines are followed on units, and text is
// decoded only once a line is whole. The decoder keeps what a chunk's end cut
// in two: the odd byte of a UTF-16 code unit, and an incomplete UTF-8
// character for the chunk's log line. One per connection, used only by the
// connection's thread. Text that is not in the configured encoding is read as
// ISO-8859-1, with a warning through the log function; nothing throws.
class TLinkDecoder final
{
public:
    using TLogFunction = std::function<void(const QString&)>;

    explicit TLinkDecoder(TLogFunction pDoLog);

    // The units of a chunk. Under UTF-16 the role and mode tell a control
    // byte from half a code unit.
    QString UnitsOf(int pEncoding, const QByteArray& pData, TRole pRole, TTransmissionMode pMode);
    // The text of a chunk for its log line: pUnits are its units (NULs
    // removed), pAscii whether each is below 0x80. pError learns why bytes
    // outside the encoding were read as ISO-8859-1. Cut by ShownPart.
    QString DisplayChunk(int pEncoding, const QString& pUnits, bool pAscii, const QByteArray& pData, QString& pError);
    // pText up to kMaxShownChars characters (one less where the last would
    // split a surrogate pair), then "… (n caracteres não mostrados)" with the
    // count of the rest; a shorter text as it is.
    static QString ShownPart(const QString& pText);
    static constexpr qsizetype kMaxShownChars = 4096;
    QString DecodeUnits(int pEncoding, QStringView pUnits, bool pWarn);
    QString DecodeReceivedData(int pEncoding, const QByteArray& pData, QString& pError);
    void LogEncodingWarning(const QString& pError);

    bool HasCarried() const { return !carriedBytes.isEmpty() || !carriedUnitByte.isEmpty(); }
    // Drops what a chunk's end left incomplete, each piece with a warning that
    // ends with pWhen (" at disconnection", or nothing).
    void DiscardCarried(const QString& pWhen);
    // The chunk just read is not cut into lines: its bytes are nobody's data,
    // and an incomplete character at its end is not kept for the next one.
    // pDisplayError is what DisplayChunk learnt of it.
    void DiscardUncutChunk(const QString& pDisplayError);
    // Drops the odd byte of a UTF-16 code unit, with a warning; pWhen as above.
    void DiscardCarriedUnitByte(const QString& pWhen);

    // The length of the UTF-8 sequence that pLead begins; 1 for any byte that
    // begins none.
    static int Utf8SequenceLength(unsigned char pLead);
    // Whether the first bytes of pChunk complete the UTF-8 character begun by pCarried.
    static bool CompletesCarry(const QByteArray& pCarried, const QByteArray& pChunk);
    static QString Hex(const QByteArray& pBytes);
    // ENQ, ACK, NAK or EOT.
    static bool IsControlByte(char pByte);
    // A non-empty chunk made only of control bytes.
    static bool IsControlBytes(const QByteArray& pBytes);
    // Whether every unit reads as the same character in each encoding but UTF-16.
    static bool AllAscii(QStringView pUnits);

    // Where each encoding warning is counted; none when null.
    TConnectionCounters* counters = nullptr;

private:
    QString Utf16UnitsOf(const QByteArray& pData, TRole pRole, TTransmissionMode pMode);
    void Discard(QByteArray& pCarried, const QString& pWhen);

    TLogFunction DoLog;
    // The odd byte of a UTF-16 code unit cut by the end of a chunk.
    QByteArray carriedUnitByte;
    // An incomplete trailing character of the last chunk, for its log line only.
    QByteArray carriedBytes;
};
