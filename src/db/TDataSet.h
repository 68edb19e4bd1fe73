#pragma once

#include <vector>

#include <QList>
#include <QString>
#include <QStringView>
#include <QVariant>

#include "db/TField.h"
#include "db/TFieldDef.h"

// A detached in-memory dataset: field definitions, rows of typed values, a
// current row, one row being appended or edited at a time, and the pending
// changes since the last merge. Owned by whoever created it (TMyDB::Select hands
// it to its caller); it needs no database connection. Not thread-safe: one
// owner thread, or the owner's lock. Refused operations throw EDataSetError and
// leave the dataset as it was.
class TDataSet final
{
public:
    enum TDataSetState
    {
        dsInactive,
        dsBrowse,
        dsInsert,
        dsEdit,
    };

    enum TUpdateStatus
    {
        usUnmodified,
        usModified,
        usInserted,
    };

    TDataSet() = default;

    // Field definitions: changed only while the dataset is closed.
    const QList<TFieldDef>& FieldDefs() const { return fieldDefs; }
    void SetFieldDefs(const QList<TFieldDef>& pFieldDefs);
    void AddFieldDef(const TFieldDef& pFieldDef);
    void ClearFieldDefs();

    // Opens the dataset empty with its definitions (at least one is needed).
    void CreateDataSet();
    // Drops every row and the pending changes; the definitions stay.
    void Close();
    bool Active() const { return state != dsInactive; }
    TDataSetState State() const { return state; }

    int FieldCount() const { return static_cast<int>(fieldDefs.size()); }
    // Index of the field with that name, ignoring letter case; -1 when none.
    int FindField(QStringView pName) const;
    TField FieldByName(QStringView pName) const;
    TField Fields(int pIndex) const;
    // The value of a field in the current row (or in the row being edited).
    QVariant Value(int pIndex) const;

    int RecordCount() const { return static_cast<int>(rows.size()); }
    bool IsEmpty() const { return rows.empty(); }
    // Number of the current row from 1; 0 without one.
    int RecNo() const { return current + 1; }
    bool SetRecNo(int pRecNo);
    void First();
    void Last();
    void Next();
    void Prior();
    bool Eof() const { return eof; }
    bool Bof() const { return bof; }

    // Appending and editing: Append or Edit, SetFieldValue, then Post or Cancel.
    // Append and Edit first post a row still being edited.
    void Append();
    void Edit();
    void SetFieldValue(int pIndex, const QVariant& pValue);
    void Post();
    void Cancel();
    void Delete();
    // Removes every row and forgets the pending changes.
    void EmptyDataSet();

    // Pending changes: rows appended, modified or deleted since the last merge.
    int ChangeCount() const;
    TUpdateStatus UpdateStatus() const;
    void MarkUnmodified();
    void MergeChangeLog();

    // Notifications to bound views, counted.
    void DisableControls() { ++disabledControls; }
    void EnableControls();
    bool ControlsDisabled() const { return disabledControls > 0; }

    // The value as the field stores it: text for the text types, qlonglong for
    // the integer types, double for ftFloat and ftBCD, QDate, QTime, QDateTime,
    // bool, QByteArray for ftBlob; a null stays null. Throws EDataSetError when
    // the value does not fit the field.
    static QVariant ConvertForField(const TFieldDef& pFieldDef, const QVariant& pValue);

private:
    struct TRow
    {
        std::vector<QVariant> values;
        TUpdateStatus status = usUnmodified;
    };

    void CheckActive() const;
    void CheckEditing() const;
    void CheckClosed() const;
    void PostIfEditing();

    QList<TFieldDef> fieldDefs;
    std::vector<TRow> rows;
    TRow buffer;
    TDataSetState state = dsInactive;
    int current = -1;
    int beforeInsert = -1;
    bool eof = true;
    bool bof = true;
    int deletedRows = 0;
    int disabledControls = 0;
};
