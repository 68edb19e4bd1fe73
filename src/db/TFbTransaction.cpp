/*
 * Runs one Firebird transaction over the connection that a TMyDB owns. Handle starts the
 * transaction on first use, and Commit or Rollback ends it, after which the same object can start
 * another. The state lies in two fields: a handle means active, and a lostReason beside it means
 * that the connection went away underneath. Library errors pass through the database's HandleError
 * before they are thrown on, and that call may come back through Orphan and mark this very object
 * as lost.
 */
#include "TFbTransaction.h"

#include "db/TFbClient.h"
#include "db/TMyDB.h"

namespace {

// write, read_committed, rec_version, nowait.
const unsigned char kTpb[] = {
    isc_tpb_version3,
    isc_tpb_write,
    isc_tpb_read_committed,
    isc_tpb_rec_version,
    isc_tpb_nowait,
};

}  // namespace

TFbTransaction::TFbTransaction(TMyDB& pDB)
    : db(pDB)
{
    db.RegisterTransaction(this);
}

TFbTransaction::~TFbTransaction()
{
    // The handle must go before the unregistering, which may detach lost attachments once no
    // transaction is registered.
    ReleaseQuietly();
    db.UnregisterTransaction(this);
}

void TFbTransaction::StartTransaction()
{
    if (InTransaction()) {
        return;
    }
    Firebird::IAttachment* attachment = db.Attachment();
    try {
        TFbStatus status;
        // When this throws, handle is still null, so Orphan records no reason and a later start
        // can try a new connection.
        handle = attachment->startTransaction(&status, sizeof(kTpb), kTpb);
    } catch (const EFbError& error) {
        db.HandleError(error);
        throw;
    }
}

Firebird::IAttachment* TFbTransaction::Attachment()
{
    if (!lostReason.isEmpty()) {
        throw EMyDBError(lostReason);
    }
    return db.Attachment();
}

Firebird::ITransaction* TFbTransaction::Handle()
{
    if (!lostReason.isEmpty()) {
        throw EMyDBError(lostReason);
    }
    StartTransaction();
    return handle;
}

void TFbTransaction::Commit()
{
    if (!lostReason.isEmpty()) {
        throw EMyDBError(lostReason);
    }
    if (!handle) {
        return;
    }
    const TStatementWatch::TGuard watch = db.WatchStatement(db.OpenAttachment());
    try {
        TFbStatus status;
        handle->commit(&status);  // releases the handle on success
        handle = nullptr;
    } catch (const EFbError& error) {
        // The handle is kept on failure, so the transaction stays active and the caller can still
        // roll back.
        db.HandleError(error, watch);
        throw;
    }
}

void TFbTransaction::Rollback()
{
    if (!lostReason.isEmpty()) {
        // Copied first, because ReleaseQuietly clears lostReason. The loss is reported by this one
        // rollback; afterwards the object is inactive and can start again.
        const QString reason = lostReason;
        ReleaseQuietly();
        throw EMyDBError(reason);
    }
    if (!handle) {
        return;
    }
    const TStatementWatch::TGuard watch = db.WatchStatement(db.OpenAttachment());
    try {
        TFbStatus status;
        handle->rollback(&status);  // releases the handle on success
        handle = nullptr;
    } catch (const EFbError& error) {
        db.HandleError(error, watch);
        throw;
    }
}

void TFbTransaction::Orphan(const QString& pReason)
{
    if (handle) {
        lostReason = pReason;
    }
}

void TFbTransaction::ReleaseQuietly()
{
    if (!lostReason.isEmpty()) {
        // The connection is gone: no server call, only our reference goes.
        lostReason.clear();
        handle->release();
        handle = nullptr;
        return;
    }
    if (handle) {
        const TStatementWatch::TGuard watch = db.WatchStatement(db.OpenAttachment());
        try {
            TFbStatus status;
            handle->rollback(&status);
        } catch (const EFbError&) {
            handle->release();
        }
        handle = nullptr;
    }
}
