#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include <QByteArray>

#include "link/TInboundFramer.h"
#include "link/TLineCutter.h"
#include "link/TLinkDecoder.h"

// The receive side of one analyzer connection: the rooms of the receive path
// that keep something between chunks (frames, carried bytes, a line being
// dropped) and the state of the E1381 receiver role that the connection
// handler's role machine keeps. Owned by the connection's TClient and used
// only by the connection's thread, through the connection handler. It holds
// values only; its rooms report their failures through the log function.
struct TReceiveState
{
    using TClock = std::chrono::steady_clock;

    explicit TReceiveState(std::function<void(const QString&)> pDoLog)
        : decoder(std::move(pDoLog))
    {}

    TInboundFramer framer;
    TLinkDecoder decoder;
    TLineCutter cutter;
    // Something arrived since the analyzer's ENQ was acknowledged.
    bool receivedInTransmission = false;
    // The receiver timer ended the analyzer's transmission: a frame that still
    // comes begins a new one.
    bool lateFramesExpected = false;
    TClock::time_point lastByteTime;
    // When the analyzer's next frame or EOT is due (SlaveRole); zero when not running.
    TClock::time_point receiveDeadline;
    // The reply (ACK or NAK) to the frame just completed, sent once its
    // CR LF came or at trailerDeadline; null when none is due.
    QChar replyDue;
    TClock::time_point trailerDeadline;
    // Replies of the pass not yet written.
    QByteArray repliesOut;
    // A frame of this transmission was refused and not yet taken: when the
    // analyzer gives up (EOT), the message it belonged to is dropped.
    bool refusedPending = false;
    // A message of this transmission was stored before its reply.
    bool storedInTransmission = false;
};
