/*
 * Owns the connection to one Firebird database and hands out the transactions and queries that
 * work on it. Attachment connects on demand, while IsOK tries to connect and reports failure by
 * its result, creating a missing database file if asked. Select and Exec wrap a single statement
 * in a transaction of their own. When an error shows that the connection is lost, HandleError
 * orphans the registered transactions and parks the attachment in lostAttachments, where it stays
 * until the last of them unregisters; the next use then connects anew.
 */
#include "TMyDB.h"

#include <algorithm>

#include <QCoreApplication>
#include <QFileInfo>

#include "db/TFbClient.h"
#include "db/TFbTransaction.h"
#include "db/TMyCDS.h"
#include "db/TMyQuery.h"
#include "db/TMyTransaction.h"
#include "util/EQuillonError.h"
#include "util/TString.h"

namespace {

constexpr int kLogFileSize = 300000;
constexpr unsigned kSqlDialect = 3;

QString LogFileName(const QString& pLogFilename, const QString& pLogFolder)
{
    const QString folder = pLogFolder.isEmpty() ? TMyDB::GetServicePath() + QStringLiteral("/logs") : pLogFolder;
    return folder + u'/' + pLogFilename;
}

// Makes an SQL string literal: a quote inside the text is doubled, or it would end the literal
// early. For example, d'or becomes 'd''or'.
QString Quoted(QString pText)
{
    return u'\'' + pText.replace(u'\'', QStringLiteral("''")) + u'\'';
}

// Disposes a parameter block builder on every path.
class TXpbBuilder final
{
public:
    explicit TXpbBuilder(unsigned pKind)
    {
        TFbStatus status;
        builder = TFbClient::Util()->getXpbBuilder(&status, pKind, nullptr, 0);
    }
    ~TXpbBuilder() { builder->dispose(); }
    TXpbBuilder(const TXpbBuilder&) = delete;
    TXpbBuilder& operator=(const TXpbBuilder&) = delete;

    Firebird::IXpbBuilder* operator->() const { return builder; }

private:
    Firebird::IXpbBuilder* builder = nullptr;
};

}  // namespace

TMyDB::TMyDB(const TMyDBInfo& pMyDBInfo, const QString& pLogFilename, const QString& pLogFolder)
    : log(LogFileName(pLogFilename, pLogFolder), kLogFileSize)
{
    // Asking for the utility interface here brings up the client library early. A failure is
    // logged and not thrown, so the object exists even then.
    try {
        info = pMyDBInfo;
        TFbClient::Util();
    } catch (const std::exception& error) {
        log.make(QStringLiteral("TMyDB.Create() -> Erro: ") + ErrorText(error));
    }
}

TMyDB::~TMyDB()
{
    // The attachment came from the provider, so it is closed before the provider's reference is
    // given up.
    CloseForDestroy();
    if (provider) {
        provider->release();
    }
}

void TMyDB::CloseForDestroy()
{
    Detach(QStringLiteral("TMyDB.destroy() -> Erro: "));
}

// Ends the transactions of the connection and detaches it; a failed detach
// still releases the handle, logged with pErrorPrefix.
void TMyDB::Detach(const QString& pErrorPrefix)
{
    DropLostAttachments();
    if (!attachment) {
        return;
    }
    // ReleaseQuietly leaves the list unchanged, so looping over it is sound: the objects stay
    // registered until their own destructors run. They must roll back now, while the attachment
    // still exists.
    for (TFbTransaction* transaction : transactions) {
        transaction->ReleaseQuietly();
    }
    // A server that stopped answering would hold the caller here for good.
    const TStatementWatch::TGuard watch = WatchStatement(attachment);
    try {
        TFbStatus status;
        attachment->detach(&status);  // releases the attachment on success
    } catch (const EFbError& error) {
        attachment->release();
        log.make(pErrorPrefix + error.Message());
    }
    attachment = nullptr;
}

// An open connection is not touched: the new data count from the next connect, when BeforeConnect
// reads them.
void TMyDB::SetDBInfo(const TMyDBInfo& pMyDBInfo)
{
    info = pMyDBInfo;
}

void TMyDB::SetConnectTimeout(int pSeconds)
{
    // Zero and negative values become 1 second.
    connectTimeout = std::max(pSeconds, 1);
}

void TMyDB::SetStatementTimeout(int pMilliseconds)
{
    statementTimeout = std::max(pMilliseconds, 1);
}

TStatementWatch::TGuard TMyDB::WatchStatement(Firebird::IAttachment* pAttachment)
{
    return TStatementWatch::TGuard(statementWatch, pAttachment, std::chrono::milliseconds(statementTimeout));
}

// Builds the guard inside the caller's optional, for a watch that has to outlive one block. A
// guard already held there is destroyed before the new one is made.
void TMyDB::WatchStatement(std::optional<TStatementWatch::TGuard>& pWatch, Firebird::IAttachment* pAttachment)
{
    pWatch.emplace(statementWatch, pAttachment, std::chrono::milliseconds(statementTimeout));
}

// Whole seconds are written without decimals, others with a decimal comma and no trailing zeros:
// 30000 gives 30, and 1500 goes from 1.500 through 1.5 to 1,5. The loop cannot run past the
// decimal point, because a value that is no multiple of 1000 has a decimal other than zero.
QString TMyDB::CancelledText(int pTimeoutMs)
{
    QString seconds = QString::number(pTimeoutMs / 1000);
    if (pTimeoutMs % 1000 != 0) {
        seconds = QString::number(static_cast<double>(pTimeoutMs) / 1000.0, 'f', 3);
        while (seconds.endsWith(u'0')) {
            seconds.chop(1);
        }
        seconds.replace(u'.', u',');
    }
    return QStringLiteral("consulta cancelada após %1 s sem resposta do banco de dados").arg(seconds);
}

QString TMyDB::GetServicePath()
{
    if (QCoreApplication::instance()) {
        return QCoreApplication::applicationDirPath();
    }
    // Without an application object Qt cannot tell the folder, so it is taken from the link to the
    // running executable, with the link resolved.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

QString TMyDB::ConnectionString(const TMyDBInfo& pMyDBInfo)
{
    // The server may carry a port after a slash, and only the part before it decides whether there
    // is a host. With database /data/a.fdb, server db1/3051 gives db1/3051:/data/a.fdb, while an
    // empty server or /3051 gives the bare path.
    const qsizetype slash = pMyDBInfo.server.indexOf(u'/');
    const QString host = slash < 0 ? pMyDBInfo.server : pMyDBInfo.server.left(slash);
    if (TString::Trim(host).isEmpty()) {
        return pMyDBInfo.database;
    }
    return pMyDBInfo.server + u':' + pMyDBInfo.database;
}

// Runs before each attach, so that changes to the connection data or the time-out since the last
// one take effect.
void TMyDB::BeforeConnect()
{
    databaseName = TFbClient::Utf8(ConnectionString(info));
    TXpbBuilder builder(Firebird::IXpbBuilder::DPB);
    TFbStatus status;
    builder->insertString(&status, isc_dpb_lc_ctype, "WIN1252");
    builder->insertInt(&status, isc_dpb_connect_timeout, connectTimeout);
    // File name, user name and password travel in UTF-8.
    builder->insertTag(&status, isc_dpb_utf8_filename);
    if (!info.user.isEmpty()) {
        builder->insertString(&status, isc_dpb_user_name, TFbClient::Utf8(info.user).constData());
    }
    if (!info.password.isEmpty()) {
        builder->insertString(&status, isc_dpb_password, TFbClient::Utf8(info.password).constData());
    }
    // Copied into dpb because the buffer belongs to the builder, which is disposed when this
    // method returns.
    dpb = QByteArray(reinterpret_cast<const char*>(builder->getBuffer(&status)),
                     static_cast<qsizetype>(builder->getBufferLength(&status)));
}

void TMyDB::Connect()
{
    // Lost attachments go first where no transaction holds them back, so that none is detached
    // after the new one is made.
    DropLostAttachments();
    BeforeConnect();
    if (!provider) {
        provider = TFbClient::Master()->getDispatcher();
    }
    TFbStatus status;
    const TFbClient::TUtf8FileNames utf8FileNames;
    // A failed attach throws before the assignment, so attachment stays null and the next call
    // tries again.
    attachment = provider->attachDatabase(&status,
                                          databaseName.constData(),
                                          static_cast<unsigned>(dpb.size()),
                                          reinterpret_cast<const unsigned char*>(dpb.constData()));
}

// Sets suspended on failure, unlike IsOK, which calls Connect directly and leaves the flag as it
// is.
Firebird::IAttachment* TMyDB::Attachment()
{
    if (!attachment) {
        try {
            Connect();
        } catch (...) {
            // A connection made on demand that fails (a server away, or one
            // that takes the connect time-out to say nothing) is not tried
            // again by every caller in turn: the supervision does.
            suspended = true;
            throw;
        }
    }
    return attachment;
}

void TMyDB::CreateDatabase()
{
    BeforeConnect();
    QString statement = QStringLiteral("CREATE DATABASE ") + Quoted(ConnectionString(info));
    // As for the connection, an empty user or password is left out.
    if (!info.user.isEmpty()) {
        statement += QStringLiteral(" USER ") + Quoted(info.user);
    }
    if (!info.password.isEmpty()) {
        statement += QStringLiteral(" PASSWORD ") + Quoted(info.password);
    }
    statement += QStringLiteral(" PAGE_SIZE 16384 DEFAULT CHARACTER SET WIN1252 COLLATION WIN_PTBR");
    const QByteArray text = TFbClient::Utf8(statement);
    TFbStatus status;
    FB_BOOLEAN isCreateDatabase = FB_FALSE;
    const TFbClient::TUtf8FileNames utf8FileNames;
    Firebird::IAttachment* created = TFbClient::Util()->executeCreateDatabase(
        &status, static_cast<unsigned>(text.size()), text.constData(), kSqlDialect, &isCreateDatabase);
    // The new attachment has no character set: attach again as usual.
    try {
        // On success detach also gives up the reference; on failure it is still ours and must be
        // released before the error goes on.
        created->detach(&status);
    } catch (const EFbError&) {
        created->release();
        throw;
    }
    Connect();
}

// With an attachment at hand this answers true without asking the server, so a connection that
// died unnoticed still counts as open until a call fails on it.
bool TMyDB::IsOK(bool pCreateIfNotExists)
{
    if (attachment) {
        return true;
    }
    try {
        Connect();
        return true;
    } catch (const EFbError& error) {
        // Creation is tried for a missing file alone. Any other failure, such as a refused login,
        // says nothing about whether the database exists.
        if (error.IsFileNotFound() && pCreateIfNotExists) {
            try {
                CreateDatabase();
                return true;
            } catch (const EFbError& creationError) {
                // Replaces the file-not-found error: the reason why creation failed is the one
                // kept and logged.
                lastError = creationError.Message();
            }
        } else {
            lastError = error.Message();
        }
    } catch (const std::exception& error) {
        lastError = ErrorText(error);
    }
    log.make(QStringLiteral("TMyDB.IsOK() -> Erro: ") + lastError);
    return false;
}

void TMyDB::Disconnect()
{
    Detach(QStringLiteral("TMyDB.Disconnect() -> Erro: "));
}

bool TMyDB::IsConnectionLost(const std::exception& pError)
{
    const auto* error = dynamic_cast<const EFbError*>(&pError);
    return error && error->IsNetworkError();
}

void TMyDB::HandleError(const std::exception& pError)
{
    const auto* error = dynamic_cast<const EFbError*>(&pError);
    // The first report of a loss clears attachment, so a second error from the same broken
    // connection does nothing here.
    if (error && error->IsNetworkError() && attachment) {
        ReleaseAttachment(error->Message());
    }
}

void TMyDB::HandleError(const std::exception& pError, const TStatementWatch::TGuard& pWatch)
{
    HandleError(pError);
    // A connection closed by the watch may report the next call's failure in
    // any words: it is gone all the same.
    if (pWatch.Aborted() && attachment && attachment == pWatch.Attachment()) {
        ReleaseAttachment(ErrorText(pError));
    }
}

void TMyDB::ReleaseAttachment(const QString& pLostReason)
{
    // Transactions, statements and cursors of the lost attachment may still be
    // held: the attachment is released only once all of them are gone.
    for (TFbTransaction* transaction : transactions) {
        transaction->Orphan(pLostReason);
    }
    // Parked before the pointer is cleared, so the reference is not lost. With no transaction
    // registered, DropLostAttachments below detaches it at once.
    lostAttachments.push_back(attachment);
    attachment = nullptr;
    suspended = true;
    DropLostAttachments();
}

void TMyDB::DropLostAttachments()
{
    // Registered objects count here, active or not: even an idle transaction object delays the
    // detach until it is destroyed.
    if (!transactions.empty()) {
        return;
    }
    for (Firebird::IAttachment* lost : lostAttachments) {
        try {
            TFbStatus status;
            lost->detach(&status);
        } catch (const EFbError&) {
            lost->release();
        }
    }
    lostAttachments.clear();
}

void TMyDB::RegisterTransaction(TFbTransaction* pTransaction)
{
    transactions.push_back(pTransaction);
}

void TMyDB::UnregisterTransaction(TFbTransaction* pTransaction)
{
    transactions.erase(std::remove(transactions.begin(), transactions.end(), pTransaction), transactions.end());
    // At once, before the next statement connects anew: the embedded engine
    // fails when an attachment that was shut down under a running statement is
    // detached after another attachment was made.
    DropLostAttachments();
}

std::unique_ptr<TMyTransaction> TMyDB::StartTransaction()
{
    return std::make_unique<TMyTransaction>(*this);
}

std::unique_ptr<TMyQuery> TMyDB::GetNewQuery(TFbTransaction& pTransaction)
{
    return std::make_unique<TMyQuery>(*this, pTransaction);
}

std::unique_ptr<TDataSet> TMyDB::Select(const QString& pSQL, bool pKeepConnected)
{
    // If the query throws, the transaction object is destroyed on the way out, and its destructor
    // takes it off the connection.
    std::unique_ptr<TMyTransaction> transaction = StartTransaction();
    std::unique_ptr<TDataSet> result = transaction->Select(pSQL);
    transaction->DoCommit();
    transaction->Release();
    // Destroyed before Disconnect, so that no transaction of this call is left for the detach to
    // end. The dataset needs no connection and outlives it.
    transaction.reset();
    if (!pKeepConnected) {
        Disconnect();
    }
    return result;
}

void TMyDB::Select(const QString& pSQL, TDataSet& pCDS, bool pSetUnmodified)
{
    std::unique_ptr<TMyTransaction> transaction = StartTransaction();
    transaction->Select(pSQL, pCDS, true);
    transaction->DoCommit();
    transaction->Release();
    transaction.reset();
    // Clears the row states and pending changes, so the rows just loaded do not count as edits of
    // the caller. An empty result has nothing to mark.
    if (pCDS.RecordCount() > 0 && pSetUnmodified) {
        TMyCDS::SetRowsToUnmodified(pCDS);
    }
}

bool TMyDB::Exec(const QString& pSQL, bool pParamCheck)
{
    std::unique_ptr<TMyTransaction> transaction = StartTransaction();
    // A refused statement is reported by the result, and the rollback undoes whatever it did in
    // this transaction.
    const bool ok = transaction->Exec(pSQL, pParamCheck);
    if (ok) {
        transaction->DoCommit();
    } else {
        transaction->DoRollback();
    }
    transaction->Release();
    return ok;
}
