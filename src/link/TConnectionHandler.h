#pragma once

#include <functional>
#include <mutex>

#include <QByteArray>
#include <QString>

class TClient;
class TConfigJson;
class TMyDB;
class TTcpContext;
class TTcpListener;

// The receive loop of the ASTM link and the other connection events of the TCP
// server: decodes what an analyzer sends, answers its ENQ and data with ACK,
// cuts the data into record lines for the inbound assembly and starts the
// answer when the analyzer ends its transmission. Every operation runs on the
// thread of the connection concerned (the listen event on the listening
// thread) and writes what happens through the log function, which must accept
// lines from several threads. Errors inside a pass are logged, never thrown.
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

    void TCPServerConnect(TTcpContext& AContext);
    void TCPServerExecute(TTcpContext& AContext);
    void TCPServerDisconnect(TTcpContext& AContext);
    void TCPServerException(TTcpContext& AContext, const QString& AException);
    void TCPServerListenException(const QString& AException);

private:
    QString DecodeReceivedData(TClient& client, const QByteArray& pData);
    static bool IsEOTENQSequence(const QString& pMessage);
    static bool IsControlMessage(const QString& pReceivedMessage);
    void ProcessReceivedLines(TClient& client, const QString& pReceivedMessage);
    static QString CleanLine(const QString& pLine);
    static bool IsValidASTMPrefix(const QString& pLine);
    void FlushPartialLine(TClient& client);

    void LogBanner();
    void LogEncodingWarning(const QString& pError);
    bool AcceptLine(TClient& client, const QString& pLine);
    void ContinueOpenRecord(TClient& client, QString pPiece);
    void CloseOpenRecord(TClient& client);
    void AcknowledgeEnq(TTcpContext& AContext, TClient& client);

    TLogFunction DoLog;
    TConfigJson& config;
    TMyDB* myDB;
    std::mutex& dbLock;
};
