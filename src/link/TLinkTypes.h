#pragma once

#include <cstdint>

#include <QChar>
#include <QLatin1String>

// Control characters of the ASTM E1381 link.
inline constexpr QChar NUL{u'\x00'};
inline constexpr QChar SOH{u'\x01'};
inline constexpr QChar STX{u'\x02'};
inline constexpr QChar ETX{u'\x03'};
inline constexpr QChar EOT{u'\x04'};
inline constexpr QChar ENQ{u'\x05'};
inline constexpr QChar ACK{u'\x06'};
inline constexpr QChar NAK{u'\x15'};
inline constexpr QChar ETB{u'\x17'};
inline constexpr QChar CR{u'\r'};
inline constexpr QChar LF{u'\n'};
inline constexpr QLatin1String CRLF{"\r\n"};

// The longest record line kept while its CR has not come, in units, and the
// longest frame kept while its ETX or ETB has not come (a frame may carry a
// whole message, images included). A peer that sends data without end must
// not take the program's memory with it.
inline constexpr qsizetype kMaxLineUnits = qsizetype(1) << 20;
inline constexpr qsizetype kMaxFrameUnits = qsizetype(4) << 20;

enum TTransmissionMode : std::uint8_t
{
    tmUndefined,
    tmUseFlowControl,
    tmDirectTransmission,
};

enum TMessageDelimiterMode : std::uint8_t
{
    mdmNone,
    mdmSTXETX,
};

enum TMessageFormat : std::uint8_t
{
    mfUndefined,
    mfSingleLine,
    mfMultiLine,
};

enum TRole : std::uint8_t
{
    NeutralRole,
    WaitingACKRole,
    MasterRole,
    SlaveRole,
};

// Kind of the inbound message in a client's main buffer.
enum TMessageType : std::uint8_t
{
    mtUndefined,
    mtQuery,
    mtResults,
    mtACK,
    mtNAK,
    mtNAKError,
};

// The timers of ASTM E1381, in milliseconds. Tests shorten them.
struct TLinkTimers
{
    // A sender waits this long for the reply to its ENQ or to a frame.
    int senderMs = 15000;
    // A receiver waits this long for the next frame or EOT.
    int receiverMs = 30000;
    // A frame still open after this long without a byte (an analyzer that frames
    // without ETX or ETB) is acknowledged as it stands.
    int openFrameMs = 1000;
    // Without flow control, a terminator record (L) still without its CR after
    // this long without a byte is taken as it stands.
    int unterminatedLineMs = 500;
    // A frame's reply waits for its closing CR LF this long after its
    // checksum (an analyzer that ends its frames early gets it then).
    int trailerMs = 200;
};
