#include "TMyTransaction.h"

#include "db/EMyDBError.h"
#include "db/TMyCDS.h"
#include "db/TMyDB.h"
#include "db/TMyQuery.h"
#include "util/EQuillonError.h"

TMyTransaction::TMyTransaction(TMyDB& pMyDB)
    : myDB(pMyDB)
    , tr(pMyDB)
{}

TMyTransaction::~TMyTransaction() = default;

// The query keeps a reference to tr, so it must be destroyed before this object.
std::unique_ptr<TMyQuery> TMyTransaction::GetNewQuery()
{
    return myDB.GetNewQuery(tr);
}

void TMyTransaction::DoCommit()
{
    if (!tr.InTransaction()) {
        return;
    }
    try {
        tr.Commit();
    } catch (const std::exception& error) {
        lastError = ErrorText(error);
    }
}

void TMyTransaction::DoRollback()
{
    if (!tr.InTransaction()) {
        return;
    }
    try {
        tr.Rollback();
    } catch (const std::exception& error) {
        lastError = ErrorText(error);
    }
}

void TMyTransaction::Release()
{
    if (!tr.InTransaction()) {
        return;
    }
    try {
        tr.Rollback();
    } catch (const std::exception& error) {
        throw EMyDBError(ErrorText(error));
    }
}

void TMyTransaction::LogRowError(const std::exception& pError, const QString& pSQL)
{
    myDB.Log().make(QStringLiteral("TMyTransaction.Select() :: \"Copiar dados\" -> Erro: ") + ErrorText(pError)
                    + QStringLiteral("\rSQL: ") + pSQL);
}

// Every call of the statement, from the start of the transaction to the freeing
// of the statement, is watched from the moment the connection is open.
void TMyTransaction::Watch(TWatch& pWatch)
{
    myDB.WatchStatement(pWatch, tr.Attachment());
}

// A row that cannot be copied is left out, unless no further row can come.
bool TMyTransaction::EndsStatement(const std::exception& pError, const TWatch& pWatch)
{
    return TMyDB::IsConnectionLost(pError) || (pWatch && pWatch->Cancelled());
}

// The text of a failure of the statement, which names the time-out when the
// watch cancelled it; the connection is marked closed when it was lost. The
// watch ends here: writing the log may take a while, and the statement is over.
QString TMyTransaction::ErrorOf(const std::exception& pError, TWatch& pWatch)
{
    if (!pWatch) {
        myDB.HandleError(pError);
        return ErrorText(pError);
    }
    myDB.HandleError(pError, *pWatch);
    QString text = ErrorText(pError);
    if (pWatch->Cancelled()) {
        text = TMyDB::CancelledText(static_cast<int>(pWatch->Timeout().count())) + QStringLiteral(" (") + text + u')';
    }
    pWatch.reset();
    return text;
}

void TMyTransaction::LogSelectError(const std::exception& pError, TWatch& pWatch, const QString& pSQL)
{
    myDB.Log().make(QStringLiteral("TMyTransaction.Select() -> Erro:") + ErrorOf(pError, pWatch)
                    + QStringLiteral("\rSQL: ") + pSQL);
}

std::unique_ptr<TDataSet> TMyTransaction::Select(const QString& pSQL)
{
    std::unique_ptr<TDataSet> result;
    TWatch watch;
    try {
        Watch(watch);
        std::unique_ptr<TMyQuery> query = GetNewQuery();
        query->SetSQL(pSQL);
        query->Open();
        result = std::make_unique<TDataSet>();
        result->SetFieldDefs(query->FieldDefs());
        result->CreateDataSet();
        const int fieldCount = query->FieldCount();
        try {
            while (!query->Eof()) {
                try {
                    result->Append();
                    for (int i = 0; i < fieldCount; ++i) {
                        result->SetFieldValue(i, query->Value(i));
                    }
                    result->Post();
                } catch (const std::exception& error) {
                    result->Cancel();
                    if (EndsStatement(error, watch)) {
                        throw;
                    }
                    LogRowError(error, pSQL);
                }
                query->Next();
            }
        } catch (...) {
            // A dataset cut short by a failed fetch still starts on its first row.
            result->First();
            throw;
        }
        if (result->RecordCount() > 1) {
            result->First();
        }
    } catch (const std::exception& error) {
        LogSelectError(error, watch, pSQL);
    }
    return result;
}

void TMyTransaction::Select(const QString& pSQL, TDataSet& pCDS, bool pDoEmpty)
{
    TWatch watch;
    try {
        Watch(watch);
        std::unique_ptr<TMyQuery> query = GetNewQuery();
        query->SetSQL(pSQL);
        query->Open();
        if (pCDS.Active()) {
            if (pDoEmpty) {
                pCDS.EmptyDataSet();
            }
        } else {
            if (pCDS.FieldDefs().isEmpty()) {
                TMyCDS::CopyFields(query->FieldDefs(), pCDS, false);
            }
            pCDS.CreateDataSet();
        }
        // Each field of pCDS takes the column of its name; the others stay empty.
        std::vector<int> sources;
        for (const TFieldDef& field : pCDS.FieldDefs()) {
            sources.push_back(query->FindField(field.name));
        }
        while (!query->Eof()) {
            try {
                pCDS.Append();
                for (size_t i = 0; i < sources.size(); ++i) {
                    if (sources[i] >= 0) {
                        pCDS.SetFieldValue(static_cast<int>(i), query->Value(sources[i]));
                    }
                }
                pCDS.Post();
            } catch (const std::exception& error) {
                pCDS.Cancel();
                if (EndsStatement(error, watch)) {
                    throw;
                }
                LogRowError(error, pSQL);
            }
            query->Next();
        }
        if (pCDS.RecordCount() > 1) {
            pCDS.First();
        }
    } catch (const std::exception& error) {
        LogSelectError(error, watch, pSQL);
    }
}

bool TMyTransaction::Exec(const QString& pSQL, bool pParamCheck)
{
    TWatch watch;
    try {
        Watch(watch);
        std::unique_ptr<TMyQuery> query = GetNewQuery();
        query->SetParamCheck(pParamCheck);
        query->SetSQL(pSQL);
        query->ExecSQL();
        return true;
    } catch (const std::exception& error) {
        myDB.Log().make(QStringLiteral("TMyTransaction.Exec() -> Erro:") + ErrorOf(error, watch)
                        + QStringLiteral("\rSQL: ") + pSQL);
        return false;
    }
}
