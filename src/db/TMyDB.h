#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include <firebird/Interface.h>

#include "db/TDataSet.h"
#include "db/TMyDBInfo.h"
#include "db/TStatementWatch.h"
#include "log/TLog.h"

class TFbTransaction;
class TMyQuery;
class TMyTransaction;
class EFbError;

// The one connection to the LIS database. It connects on demand (IsOK, or the
// first statement that needs it) with the settings of the last SetDBInfo, runs
// every Select and Exec in a short transaction of its own and hands rows back in
// detached datasets. Database errors go to its own log (logs/myDB.txt) and
// become a false, empty or absent result; only a failed rollback of a released
// transaction object reaches the caller, as EMyDBError. A statement that
// outlives StatementTimeout is cancelled by the thread of its statement watch
// and fails the same way. Not thread-safe: every caller holds the process-wide
// dbLock around its calls.
class TMyDB final
{
public:
    // The log is pLogFolder/pLogFilename; an empty folder means the folder logs
    // beside the executable, which is not created here.
    TMyDB(const TMyDBInfo& pMyDBInfo, const QString& pLogFilename, const QString& pLogFolder = QString());
    ~TMyDB();
    TMyDB(const TMyDB&) = delete;
    TMyDB& operator=(const TMyDB&) = delete;

    // Takes effect at the next connect.
    void SetDBInfo(const TMyDBInfo& pMyDBInfo);
    // How long a connection to a database server may take to be answered before
    // it fails (whole seconds, at least 1); the embedded engine ignores it.
    // Without it an unreachable server holds the caller for the system's TCP
    // time-out or the client library's (180 s). Takes effect at the next connect.
    void SetConnectTimeout(int pSeconds);
    int ConnectTimeout() const { return connectTimeout; }
    static constexpr int kDefaultConnectTimeout = 15;
    const TMyDBInfo& DBInfo() const { return info; }
    // How long one statement (its execution and the fetching of its rows) may
    // take before it is cancelled, in milliseconds (at least 1). It then fails
    // as any statement that cannot run, with a line in the log. Takes effect at
    // the next statement.
    void SetStatementTimeout(int pMilliseconds);
    int StatementTimeout() const { return statementTimeout; }
    static constexpr int kDefaultStatementTimeout = 10000;

    void Disconnect();
    // Opens the connection when it is closed; true when it is open afterwards.
    // With pCreateIfNotExists a missing database file is created.
    bool IsOK(bool pCreateIfNotExists);
    bool Connected() const { return attachment != nullptr; }
    // Reason of the most recent failed IsOK; kept until the next failure.
    const QString& LastError() const { return lastError; }

    std::unique_ptr<TMyTransaction> StartTransaction();
    // The rows of pSQL in a new dataset on its first row, or null when the query
    // could not run. With pKeepConnected false the connection closes afterwards.
    std::unique_ptr<TDataSet> Select(const QString& pSQL, bool pKeepConnected);
    // Replaces the rows of pCDS by those of pSQL, copied by field name.
    void Select(const QString& pSQL, TDataSet& pCDS, bool pSetUnmodified);
    bool Exec(const QString& pSQL, bool pParamCheck);
    std::unique_ptr<TMyQuery> GetNewQuery(TFbTransaction& pTransaction);

    TLog& Log() { return log; }

    // Set while the database supervision (re)connects, after an attempt of it
    // failed, and when a connection made on demand fails or one is lost, until
    // an attempt of the supervision succeeds. A caller that must not wait for the
    // database (an analyzer's query) looks at it before it takes dbLock and
    // gives up at once: the connection it would wait for is being made, or the
    // database did not answer the last attempt. Any thread, no lock.
    void SetSuspended(bool pSuspended) { suspended.store(pSuspended, std::memory_order_relaxed); }
    bool Suspended() const { return suspended.load(std::memory_order_relaxed); }

    // "host/port:path", or the path alone when the host part of the server (the
    // text before its first "/") is empty: the file through the embedded engine.
    static QString ConnectionString(const TMyDBInfo& pMyDBInfo);
    // The executable's folder.
    static QString GetServicePath();

    // For the layer's transactions and queries.
    Firebird::IAttachment* Attachment();
    // The open connection, or null; never connects.
    Firebird::IAttachment* OpenAttachment() const { return attachment; }
    // Marks the connection closed after a failure of the network kind.
    void HandleError(const std::exception& pError);
    // The same after a failure inside pWatch, whose connection is closed too
    // when the watch closed it.
    void HandleError(const std::exception& pError, const TStatementWatch::TGuard& pWatch);
    // Watches the calls of one statement on pAttachment (the connection's).
    TStatementWatch::TGuard WatchStatement(Firebird::IAttachment* pAttachment);
    void WatchStatement(std::optional<TStatementWatch::TGuard>& pWatch, Firebird::IAttachment* pAttachment);
    // "consulta cancelada após 10 s sem resposta do banco de dados", for a
    // time-out in milliseconds ("0,3 s" for 300).
    static QString CancelledText(int pTimeoutMs);
    static bool IsConnectionLost(const std::exception& pError);
    void RegisterTransaction(TFbTransaction* pTransaction);
    void UnregisterTransaction(TFbTransaction* pTransaction);

private:
    void BeforeConnect();
    void Connect();
    void CreateDatabase();
    void ReleaseAttachment(const QString& pLostReason);
    void DropLostAttachments();
    void CloseForDestroy();
    void Detach(const QString& pErrorPrefix);

    TMyDBInfo info;
    TLog log;
    QString lastError;
    int connectTimeout = kDefaultConnectTimeout;
    int statementTimeout = kDefaultStatementTimeout;
    std::atomic<bool> suspended{false};
    // Held for the whole life of the object, as the engine's users are.
    Firebird::IProvider* provider = nullptr;
    Firebird::IAttachment* attachment = nullptr;
    QByteArray databaseName;
    QByteArray dpb;
    std::vector<TFbTransaction*> transactions;
    std::vector<Firebird::IAttachment*> lostAttachments;
    // Idle when the object goes: no guard outlives the call that made it.
    TStatementWatch statementWatch;
};
