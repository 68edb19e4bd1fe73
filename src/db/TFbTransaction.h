#pragma once

#include <QString>

#include <firebird/Interface.h>

class TMyDB;

// One Firebird transaction of a TMyDB connection with the layer's parameters
// (write, read committed, record versions, no wait). It starts implicitly when a
// statement needs it and connects the database when it is closed. When the
// connection is lost while it is active it stays active but makes no more server
// calls: commit and rollback then fail with the reason of the loss. Commit and
// rollback are watched as statements are (TMyDB::StatementTimeout).
class TFbTransaction final
{
public:
    explicit TFbTransaction(TMyDB& pDB);
    // Rolls back an active transaction quietly.
    ~TFbTransaction();
    TFbTransaction(const TFbTransaction&) = delete;
    TFbTransaction& operator=(const TFbTransaction&) = delete;

    TMyDB& Database() const { return db; }
    bool InTransaction() const { return handle != nullptr; }

    // Starts the transaction when it is not active; throws EFbError.
    void StartTransaction();
    // The server handle, starting the transaction first when needed.
    Firebird::ITransaction* Handle();
    // The connection of the transaction, connecting when needed; throws
    // EMyDBError when the transaction's connection was lost.
    Firebird::IAttachment* Attachment();

    // Throw EMyDBError (EFbError from the library) on failure.
    void Commit();
    void Rollback();

    // Called by the database when its connection is lost or closed.
    void Orphan(const QString& pReason);
    void ReleaseQuietly();

private:
    TMyDB& db;
    Firebird::ITransaction* handle = nullptr;
    QString lostReason;
};
