#pragma once

#include <memory>
#include <optional>

#include <QString>

#include "db/TDataSet.h"
#include "db/TFbTransaction.h"
#include "db/TStatementWatch.h"

class TMyDB;
class TMyQuery;

// One unit of work on a TMyDB: its own Firebird transaction, begun by the first
// statement and ended by DoCommit or DoRollback. Select and Exec log their
// errors to the database's log. Release rolls back what is still active and
// throws EMyDBError when that fails; the destructor does the same quietly.
class TMyTransaction final
{
public:
    explicit TMyTransaction(TMyDB& pMyDB);
    ~TMyTransaction();
    TMyTransaction(const TMyTransaction&) = delete;
    TMyTransaction& operator=(const TMyTransaction&) = delete;

    std::unique_ptr<TMyQuery> GetNewQuery();
    bool InTransaction() const { return tr.InTransaction(); }

    // Commit or roll back an active transaction; a failure is kept in LastError.
    void DoCommit();
    void DoRollback();
    void Release();

    // The rows of pSQL in a new dataset with the query's fields, or null when the
    // query could not run.
    std::unique_ptr<TDataSet> Select(const QString& pSQL);
    // Fills pCDS by field name; an open pCDS is emptied first when pDoEmpty is
    // set, a closed one takes the query's fields when it has none.
    void Select(const QString& pSQL, TDataSet& pCDS, bool pDoEmpty);
    bool Exec(const QString& pSQL, bool pParamCheck);

    const QString& LastError() const { return lastError; }

private:
    using TWatch = std::optional<TStatementWatch::TGuard>;

    void Watch(TWatch& pWatch);
    static bool EndsStatement(const std::exception& pError, const TWatch& pWatch);
    QString ErrorOf(const std::exception& pError, TWatch& pWatch);
    void LogRowError(const std::exception& pError, const QString& pSQL);
    void LogSelectError(const std::exception& pError, TWatch& pWatch, const QString& pSQL);

    TMyDB& myDB;
    TFbTransaction tr;
    QString lastError;
};
