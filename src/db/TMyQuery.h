#pragma once

#include <vector>

#include <QList>
#include <QString>
#include <QStringView>
#include <QVariant>

#include <firebird/Interface.h>

#include "db/TFieldDef.h"

class TMyDB;
class TFbTransaction;

// One SQL statement on a TMyDB connection inside a given transaction: open a
// query and walk its rows, or execute a statement that returns none. The SQL
// text goes to the server in WIN1252; text values come back as QString (CHAR
// without its padding blanks), integers as qlonglong, scaled numerics and floats
// as double, DATE, TIME and TIMESTAMP as QDate, QTime and QDateTime (in UTC,
// carrying the stored date and time unchanged), text blobs
// as QString and other blobs as QByteArray, NULL as an invalid QVariant.
// Failures throw EMyDBError (EFbError from the client library). Owned by its
// caller; it must go before its transaction and its database.
class TMyQuery final
{
public:
    TMyQuery(TMyDB& pDB, TFbTransaction& pTransaction);
    ~TMyQuery();
    TMyQuery(const TMyQuery&) = delete;
    TMyQuery& operator=(const TMyQuery&) = delete;

    void SetSQL(const QString& pSQL);
    const QString& SQL() const { return sql; }
    // With the check on, a statement may carry "?" parameters; they are sent as
    // NULL. With it off, a statement with parameters is refused.
    void SetParamCheck(bool pParamCheck) { paramCheck = pParamCheck; }

    // Runs a statement that returns rows and stands on the first one; the
    // transaction starts and the database connects when needed.
    void Open();
    void Close();
    bool Active() const { return statement != nullptr; }
    bool Eof() const { return eof; }
    void Next();

    const QList<TFieldDef>& FieldDefs() const { return fieldDefs; }
    int FieldCount() const { return static_cast<int>(fieldDefs.size()); }
    int FindField(QStringView pName) const;
    // The value of a column in the current row.
    QVariant Value(int pIndex) const;

    // Runs a statement that returns no rows (a select is run and its rows ignored).
    void ExecSQL();

private:
    struct TColumn
    {
        unsigned type = 0;
        int subType = 0;
        unsigned length = 0;
        int scale = 0;
        unsigned charSet = 0;
        unsigned offset = 0;
        unsigned nullOffset = 0;
    };

    void Prepare();
    void Describe();
    void PrepareInput();
    QString DecodeText(const char* pData, unsigned pLength, unsigned pCharSet) const;
    QVariant ReadBlob(const ISC_QUAD& pBlobId, bool pText, unsigned pCharSet) const;
    void FreeStatement();

    TMyDB& db;
    TFbTransaction& transaction;
    QString sql;
    bool paramCheck = true;

    Firebird::IStatement* statement = nullptr;
    Firebird::IResultSet* cursor = nullptr;
    Firebird::IMessageMetadata* outMetadata = nullptr;
    Firebird::IMessageMetadata* inMetadata = nullptr;
    std::vector<unsigned char> outBuffer;
    std::vector<unsigned char> inBuffer;
    std::vector<TColumn> columns;
    QList<TFieldDef> fieldDefs;
    unsigned statementType = 0;
    bool singleRow = false;
    bool eof = true;
};
