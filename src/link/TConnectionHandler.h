#pragma once

#include <functional>
#include <mutex>

#include <QByteArray>
#include <QString>

#include "link/TConnectionRegistry.h"
#include "link/TInboundFramer.h"
#include "link/TLineCutter.h"
#include "link/TLinkTypes.h"
#include "link/TTcpListener.h"
#include "link/TUnitScan.h"

class TClient;
class TConfigJson;
class TMyDB;
class TTcpContext;

// The connection events of the TCP server and the ASTM E1381 role machine of
// the link: reads what an analyzer sends, a chunk a pass, hands its units to
// the framer and the line cutter (TLineCutter), answers its ENQ and each of
// its frames with ACK, starts the answer when the analyzer ends its
// transmission, and runs the E1381 timers so that no state waits for an
// analyzer forever. Every operation runs on the thread of the connection
// concerned (the listen and refusal events on the listening thread) and writes what happens
// through the log function, which must accept lines from several threads.
// Errors inside a pass are logged, never thrown.
class TConnectionHandler final
{
public:
    using TLogFunction = std::function<void(const QString&)>;

    TConnectionHandler(TLogFunction pDoLog, TConfigJson& pConfig, TMyDB* pMyDB, std::mutex& pDBLock);

    TConnectionHandler(const TConnectionHandler&) = delete;
    TConnectionHandler& operator=(const TConnectionHandler&) = delete;

    // Binds the server's connection events to this handler; the server must be
    // stopped, and must not outlive the handler while active.
    void AttachTo(TTcpListener& pServer);
    // The same events, for a link that is not the listener's (TLinkRunner).
    TTcpListener::TEvents Events();

    void TCPServerConnect(TTcpContext& AContext);
    void TCPServerExecute(TTcpContext& AContext);
    void TCPServerDisconnect(TTcpContext& AContext);
    void TCPServerException(TTcpContext& AContext, const QString& AException);
    void TCPServerListenException(const QString& AException);
    // A connection the server closed at once; pLimit is the limit reached.
    void TCPServerRefuse(const QString& pPeer, TTcpListener::TRefusal pWhy, int pLimit);

    // The E1381 timers given to every new connection's client. Set before the
    // server starts.
    TLinkTimers timers;

    // The most bytes one pass reads.
    static constexpr int kMaxChunkBytes = 64 * 1024;

    // The counters of the connections this handler serves.
    const TConnectionRegistry& Connections() const { return connections; }

private:
    // What one pass read.
    struct TChunk
    {
        QByteArray bytes;
        int encoding = 0;  // the setting read for this pass
        QString units;     // NULs removed
        TUnitScan::TChunkFacts facts;
        QString shown;         // the chunk decoded, for its log line
        QString displayError;  // why some of it was read as ISO-8859-1
    };

    TClient& ClientOf(TTcpContext& AContext);
    // Waits for bytes and reads one chunk; false when there is nothing to
    // serve (the timers were checked instead, or only NULs came).
    bool ReadChunk(TTcpContext& AContext, TClient& client, TChunk& pChunk);
    // Each returns whether the chunk's units were cut into lines.
    bool ServeChunk(TTcpContext& AContext, TClient& client, TChunk& pChunk);
    bool ServeEotEnq(TTcpContext& AContext, TClient& client, TChunk& pChunk);
    bool ServeNeutralRole(TTcpContext& AContext, TClient& client, const TChunk& pChunk);
    bool ServeMasterRole(TTcpContext& AContext, TClient& client, const TChunk& pChunk);
    void FixModes(TClient& client, const TChunk& pChunk);

    static bool IsEOTENQSequence(const TUnitScan::TChunkFacts& pFacts);
    static bool IsControlMessage(const TUnitScan::TChunkFacts& pFacts);
    void LogBanner();
    void AcknowledgeEnq(TTcpContext& AContext, TClient& client);
    // The receiver role ends (EOT, the receiver timer, a new ENQ): its timers
    // stop and a reply still due is forgotten.
    static void EndReceiverRole(TClient& client);
    void ReceiveInSlaveRole(TTcpContext& AContext, TClient& client, int pEncoding, const QString& pUnits);

    // What handing on a frame or a piece of plain lines changes of the
    // receive state, so that it can be undone when what it completed cannot
    // be stored; the framer takes its own part back.
    struct TTakeBack
    {
        TLineCutter cutter;
        QString partialLine;  // only when the output can end a line
        qsizetype inputLines = 0;
    };
    static TTakeBack TakeBackPoint(const TClient& client, const TInboundFramer::TOutput& pOutput);
    // Takes one step of what an acknowledging receiver gets: a frame, or the
    // units up to the next frame or EOT; returns the units taken.
    qsizetype
    ReceiveStep(TTcpContext& AContext, TClient& client, int pEncoding, QStringView pUnits, bool pChunkHasFrames);
    // Stores the result messages the step completed; ACK when they are
    // stored (or none was completed), NAK (the step taken back) when not.
    QChar StoreBeforeReply(TClient& client, const TTakeBack& pTakeBack);
    void SendDueReply(TTcpContext& AContext, TClient& client);
    // Queues the reply; FlushReplies writes what is queued.
    void WriteReply(TTcpContext& AContext, TClient& client, QChar pReply);
    static void FlushReplies(TTcpContext& AContext, TClient& client);
    void HandOn(TClient& client, int pEncoding, const TInboundFramer::TOutput& pOutput);
    // Units taken without acknowledgement: direct transmission, and what an
    // analyzer sent in front of its EOT.
    void ReceiveData(TClient& client, int pEncoding, QStringView pUnits);
    // pByEot: the analyzer ended it, not the receiver timer.
    void EndOfReception(TTcpContext& AContext, TClient& client, int pEncoding, bool pByEot);
    // ProcessInputBuffer with an escaping error logged as the pass logs it, so
    // that an answer already built still goes out and the link goes on.
    void ProcessReceivedMessages(TTcpContext& AContext, TClient& client);
    void ServeDirectTransmission(TClient& client);
    void CheckTimers(TTcpContext& AContext, TClient& client);
    void CloseQuietFrame(TTcpContext& AContext, TClient& client);
    void TakeQuietTerminator(TClient& client);
    void EndSilentReception(TTcpContext& AContext, TClient& client);
    int WaitLimit(const TClient& client) const;
    void LogException(TTcpContext& AContext, const std::exception& pError);

    TLogFunction DoLog;
    TConfigJson& config;
    TMyDB* myDB;
    std::mutex& dbLock;
    TConnectionRegistry connections;
};
