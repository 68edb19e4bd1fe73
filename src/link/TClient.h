#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include "link/TConnectionCounters.h"
#include "link/TLinkTypes.h"
#include "link/TReceiveState.h"

class TAstmDialect;
class TConfigJson;
class TDataSet;
class TLinkConnection;
class TMyDB;
struct TConfigValues;

// The whole link state of one analyzer connection: modes and role, the input,
// main and output buffers, and the sending side of the ASTM E1381 protocol.
// Owned by the connection's context and used only by the connection's thread.
// Sending operations throw ELinkError when the connection has gone (HandleNAK
// logs it instead); everything else reports through the log function.
class TClient
{
public:
    using TLogFunction = std::function<void(const QString&)>;
    using TMessageGroup = QStringList;

    TClient(TConfigJson& pConfig, TMyDB* pMyDB, std::mutex& pDBLock, TLogFunction pDoLog);
    virtual ~TClient();

    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    bool HasResponse() const { return !outputBuffer.isEmpty(); }
    void StartTransmission();
    void SendResponseToAnalyzer();
    void SendNextMessageToAnalyzer();
    void HandleNAK();

    void ProcessInputBuffer();
    bool HasEndOfMessage() const;

    // Stores the result messages that the input buffer holds whole (their
    // terminator record came), so that the frame that completed them is
    // acknowledged only once they are stored; the stored lines leave the
    // buffer, and everything else (a query, the start of a message) waits for
    // the end of the transmission. False, with the reason, when one of them
    // could be stored neither in the results folder nor in the spool: the
    // buffers are then left as they were, and those stored before it in the
    // same call are found stored when the analyzer sends them again.
    bool StoreCompletedResults(QString& pReason);
    // The lines that wait for the rest of their message, for a log line.
    qsizetype UnfinishedLines() const;
    // Drops the lines of the message the analyzer gave up on (those after
    // the last terminator record), with the log line of an incomplete
    // message; complete messages stay for their processing.
    void DropUnfinishedMessage();

    // Host query processing, defined in query/. ProcessQuery answers the query
    // message in mainBuffer with one message group appended to outputBuffer and
    // logs every failure; it throws nothing.
    void ProcessQuery();
    std::unique_ptr<TAstmDialect> CreateDialect();
    static bool IsValidSampleId(const QString& pSampleId);
    std::unique_ptr<TDataSet> GetProtocolInfo(const QString& pSampleId);
    // The tests to order for one order and material; a query that cannot run
    // throws EQueryError.
    QStringList GetTestsToSend(int pPED_COD, int pMAT_COD);
    QStringList GetAttributesFromOrderedExams(int pPED_COD, int pMAT_COD);
    QStringList GetLoadTestsAnalyzerFromDB(int pPED_COD, int pMAT_COD);

    // Result capture, defined in query/. A message whose file cannot be written
    // waits in the spool beside the configuration file until the results folder
    // takes it; only when the spool cannot be written either does ProcessResults
    // throw EResultFileError, and the message then stays in mainBuffer.
    void ProcessResults();
    // Keeps mainBuffer's message, pContent, in the spool behind those
    // waiting; returns the file, empty when the spool cannot take it.
    QString KeepBehindPending(const QString& pSpool, const QString& pOwner, const QByteArray& pContent);
    QString GetSampleIdFromResults() const;
    QString GetFileNameForResults(const QString& pSampleId) const;

    // True once a frame of the current transmission has been written.
    bool FrameWrittenInTransmission() const { return !lastBytesToResend.isEmpty(); }

    TConfigJson& config;
    TMyDB* myDB;
    std::mutex& dbLock;

private:
    QString lastMessageToResend;
    std::int32_t retransmissionCount = 0;

public:
    QString ID;
    TLinkConnection* context = nullptr;
    TTransmissionMode transmissionMode = tmUndefined;
    TMessageDelimiterMode messageDelimiterMode = mdmNone;
    TMessageFormat messageFormat = mfUndefined;
    TRole role = NeutralRole;
    QStringList inputBuffer;
    QList<TMessageGroup> outputBuffer;
    QList<QList<TMessageGroup>> pendingSessions;
    QStringList mainBuffer;
    QStringList pendingMessage;
    QString partialLine;
    TLogFunction DoLog;
    QDateTime lastActivityTime;
    // What this connection has done, for the connections list and the
    // metrics; never null. SetCounters gives it those of the registry.
    std::shared_ptr<TConnectionCounters> counters;
    void SetCounters(std::shared_ptr<TConnectionCounters> pCounters);

    using TClock = std::chrono::steady_clock;
    // The E1381 timers of this connection.
    TLinkTimers timers;
    // When the analyzer's reply to our ENQ or frame is due (MasterRole); zero
    // when not running.
    TClock::time_point ReplyDeadline() const { return replyDeadline; }
    void StopReplyTimer() { replyDeadline = {}; }
    // The receive side, kept by the connection handler. partialLine holds
    // units (bytes, or UTF-16 code units under that setting), decoded only
    // when a line is whole.
    TReceiveState receive;

    // Ends the transmission in MasterRole for pReason (logged): the answer and
    // every queued one are dropped, EOT is sent, and the role becomes NeutralRole.
    void AbortTransmission(const QString& pReason);

private:
    void PrepareOutputBufferToSend();
    QString GetNextMessageOnOutputBuffer();
    QString CalculateChecksum(const QString& message) const;
    QString Frame(const QString& pText) const;
    void WriteControl(QChar pControl);
    void FinishTransmission();

    // The settings of the query message being processed: one snapshot for the
    // whole message, so that values published meanwhile do not mix in.
    std::shared_ptr<const TConfigValues> QuerySettings() const;
    std::shared_ptr<const TConfigValues> querySettings;

    void PrepareInputBuffer();
    void ProcessMessage();
    void DiscardIncompleteMessage();
    // Logs the lines of mainBuffer as an incomplete message and drops them.
    void DiscardMainBuffer();
    // Whether pLines, as mainBuffer, make a result message.
    bool IsResultMessage(QStringList pLines);
    void MoveInputBufferToMainBuffer();
    TMessageType GetMessageTypeOnMainBuffer();
    bool IsMessageComplete() const;

    // The bytes of the last frame exactly as written, for a resend.
    QByteArray lastBytesToResend;
    // Encoding read when the output buffer was prepared; used for every frame,
    // checksum and resend of that transmission, also when it starts again
    // after yielding to the analyzer.
    int transmissionEncoding;
    bool transmissionPrepared = false;
    TClock::time_point replyDeadline;
    void ArmReplyTimer();
};
