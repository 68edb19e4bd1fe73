/*
 * Keeps rows in a vector and gives access to one of them at a time through a cursor. Append and
 * Edit fill a separate buffer, SetFieldValue converts values into it, and Post moves it into the
 * rows, so a cancelled or refused change never reaches them. Moving the cursor posts an open
 * buffer first. Each row carries a status, and deletions are only counted, which together give the
 * pending changes. Field definitions must be set before CreateDataSet, because each row holds one
 * value per definition, matched by index.
 */
#include "TDataSet.h"

#include <cmath>
#include <limits>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include "db/EDataSetError.h"
#include "util/TTextCodec.h"

namespace {

// Both limits are inclusive: with the ftSmallint limits 32767 passes and 32768 throws. The
// original value is passed along only to be quoted in the message.
void CheckRange(const QVariant& pValue, qint64 pValueAsInt, qint64 pMin, qint64 pMax, const QString& pFieldName)
{
    if (pValueAsInt < pMin || pValueAsInt > pMax) {
        throw EDataSetError(QStringLiteral("O valor %1 está fora da faixa do campo %2 (%3 a %4)")
                                .arg(TField::ToString(pValue), pFieldName)
                                .arg(pMin)
                                .arg(pMax));
    }
}

}  // namespace

void TDataSet::CheckActive() const
{
    if (state == dsInactive) {
        throw EDataSetError(QStringLiteral("O conjunto de dados está fechado"));
    }
}

void TDataSet::CheckEditing() const
{
    if (state != dsInsert && state != dsEdit) {
        throw EDataSetError(QStringLiteral("O conjunto de dados não está em edição"));
    }
}

void TDataSet::CheckClosed() const
{
    if (state != dsInactive) {
        throw EDataSetError(QStringLiteral("As definições de campos só mudam com o conjunto de dados fechado"));
    }
}

void TDataSet::SetFieldDefs(const QList<TFieldDef>& pFieldDefs)
{
    // Values are found by position, so changing the definitions under existing rows would leave
    // those rows with the wrong number of values.
    CheckClosed();
    fieldDefs = pFieldDefs;
}

void TDataSet::AddFieldDef(const TFieldDef& pFieldDef)
{
    CheckClosed();
    fieldDefs.append(pFieldDef);
}

void TDataSet::ClearFieldDefs()
{
    CheckClosed();
    fieldDefs.clear();
}

void TDataSet::CreateDataSet()
{
    if (fieldDefs.isEmpty()) {
        throw EDataSetError(QStringLiteral("O conjunto de dados não tem definições de campos"));
    }
    // Calling this on an open dataset therefore discards its rows and pending changes and starts
    // again empty.
    Close();
    state = dsBrowse;
}

void TDataSet::Close()
{
    rows.clear();
    buffer = {};
    state = dsInactive;
    current = -1;
    beforeInsert = -1;
    eof = true;
    bof = true;
    deletedRows = 0;
}

int TDataSet::FindField(QStringView pName) const
{
    for (qsizetype i = 0; i < fieldDefs.size(); ++i) {
        // If two fields share a name, the one defined first is found.
        if (pName.compare(fieldDefs.at(i).name, Qt::CaseInsensitive) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TField TDataSet::FieldByName(QStringView pName) const
{
    const int index = FindField(pName);
    if (index < 0) {
        throw EDataSetError(QStringLiteral("Campo '%1' não encontrado").arg(pName));
    }
    return TField(*this, index);
}

TField TDataSet::Fields(int pIndex) const
{
    if (pIndex < 0 || pIndex >= FieldCount()) {
        throw EDataSetError(QStringLiteral("Campo de número %1 não existe").arg(pIndex));
    }
    return TField(*this, pIndex);
}

QVariant TDataSet::Value(int pIndex) const
{
    // A bad index gives a null here, whereas Fields throws. Having no current row also gives a
    // null.
    if (pIndex < 0 || pIndex >= FieldCount()) {
        return {};
    }
    // While a row is being appended or edited, readers see the unposted values.
    if (state == dsInsert || state == dsEdit) {
        return buffer.values[static_cast<size_t>(pIndex)];
    }
    if (current < 0 || current >= RecordCount()) {
        return {};
    }
    return rows[static_cast<size_t>(current)].values[static_cast<size_t>(pIndex)];
}

bool TDataSet::SetRecNo(int pRecNo)
{
    CheckActive();
    // Posting comes before the range check because it can add a row: with 3 rows and an open
    // append, number 4 is valid. The post stands even when the number is then refused.
    PostIfEditing();
    if (pRecNo < 1 || pRecNo > RecordCount()) {
        return false;
    }
    current = pRecNo - 1;
    eof = false;
    bof = false;
    return true;
}

void TDataSet::First()
{
    CheckActive();
    PostIfEditing();
    current = rows.empty() ? -1 : 0;
    bof = true;
    // On an empty dataset Eof is true at once, so a loop of First, Eof and Next runs zero times.
    eof = rows.empty();
}

void TDataSet::Last()
{
    CheckActive();
    PostIfEditing();
    // With no rows this gives -1, the mark for no current row.
    current = RecordCount() - 1;
    eof = true;
    bof = rows.empty();
}

void TDataSet::Next()
{
    CheckActive();
    PostIfEditing();
    // Eof is set only by trying to go past the last row. With 2 rows, the first Next after First
    // moves to row 2 with Eof false; the second stays on row 2 and sets Eof.
    if (current + 1 < RecordCount()) {
        ++current;
        bof = false;
        eof = false;
    } else {
        eof = true;
    }
}

void TDataSet::Prior()
{
    CheckActive();
    PostIfEditing();
    // Mirrors Next: Bof is set when a step back from the first row is attempted, and the cursor
    // stays there.
    if (current > 0) {
        --current;
        eof = false;
        bof = false;
    } else {
        bof = true;
    }
}

void TDataSet::PostIfEditing()
{
    if (state == dsInsert || state == dsEdit) {
        // If a required value is missing this throws, so the calling move or edit is abandoned and
        // the row stays open.
        Post();
    }
}

void TDataSet::Append()
{
    CheckActive();
    PostIfEditing();
    // Every field starts null, with one slot per definition. RecordCount does not include the new
    // row until Post.
    buffer.values.assign(static_cast<size_t>(FieldCount()), QVariant());
    buffer.status = usInserted;
    beforeInsert = current;
    state = dsInsert;
}

void TDataSet::Edit()
{
    CheckActive();
    PostIfEditing();
    if (current < 0 || current >= RecordCount()) {
        throw EDataSetError(QStringLiteral("Não há registro atual para editar"));
    }
    // Edits work on a copy, so Cancel only has to drop it.
    buffer = rows[static_cast<size_t>(current)];
    state = dsEdit;
}

void TDataSet::SetFieldValue(int pIndex, const QVariant& pValue)
{
    CheckEditing();
    if (pIndex < 0 || pIndex >= FieldCount()) {
        throw EDataSetError(QStringLiteral("Campo de número %1 não existe").arg(pIndex));
    }
    // The conversion runs before the assignment; when it throws, the field keeps its previous
    // value.
    buffer.values[static_cast<size_t>(pIndex)] = ConvertForField(fieldDefs.at(pIndex), pValue);
}

void TDataSet::Post()
{
    CheckEditing();
    for (qsizetype i = 0; i < fieldDefs.size(); ++i) {
        // Only a null counts as missing; an empty text passes. All fields are checked before
        // anything is moved, so after a refusal the buffer is intact and can be corrected and
        // posted again.
        if (fieldDefs.at(i).required && !buffer.values[static_cast<size_t>(i)].isValid()) {
            throw EDataSetError(QStringLiteral("O campo %1 precisa de um valor").arg(fieldDefs.at(i).name));
        }
    }
    if (state == dsInsert) {
        // New rows go to the end wherever the cursor stood, and the cursor follows them.
        rows.push_back(std::move(buffer));
        current = RecordCount() - 1;
    } else {
        TRow& row = rows[static_cast<size_t>(current)];
        row.values = std::move(buffer.values);
        // An inserted row that is edited later stays inserted, so it still counts as one change.
        if (row.status == usUnmodified) {
            row.status = usModified;
        }
    }
    buffer = {};
    state = dsBrowse;
    eof = false;
    bof = false;
}

void TDataSet::Cancel()
{
    if (state == dsInsert) {
        current = beforeInsert;
    }
    if (state == dsInsert || state == dsEdit) {
        buffer = {};
        state = dsBrowse;
    }
}

void TDataSet::Delete()
{
    CheckActive();
    // An open edit is dropped, not posted, so a missing required value cannot block the deletion.
    Cancel();
    if (current < 0 || current >= RecordCount()) {
        throw EDataSetError(QStringLiteral("Não há registro atual para excluir"));
    }
    // A row that was appended and deleted since the last merge leaves no pending change; only rows
    // that existed before it are counted.
    if (rows[static_cast<size_t>(current)].status != usInserted) {
        ++deletedRows;
    }
    rows.erase(rows.begin() + current);
    // The following row moves into the freed place. Deleting the third of 3 rows leaves current at
    // 2 with 2 rows, so it steps back to 1; deleting the only row gives -1.
    if (current >= RecordCount()) {
        current = RecordCount() - 1;
    }
    eof = rows.empty();
    bof = rows.empty();
}

void TDataSet::EmptyDataSet()
{
    // Unlike Close, this leaves the dataset open and ready for Append.
    CheckActive();
    Cancel();
    rows.clear();
    current = -1;
    eof = true;
    bof = true;
    deletedRows = 0;
}

int TDataSet::ChangeCount() const
{
    // Deleted rows are no longer in the list, so their number comes from the counter. A row still
    // being edited counts only by its stored status.
    int count = deletedRows;
    for (const TRow& row : rows) {
        if (row.status != usUnmodified) {
            ++count;
        }
    }
    return count;
}

TDataSet::TUpdateStatus TDataSet::UpdateStatus() const
{
    if (state == dsInsert) {
        return usInserted;
    }
    if (current < 0 || current >= RecordCount()) {
        return usUnmodified;
    }
    return rows[static_cast<size_t>(current)].status;
}

void TDataSet::MarkUnmodified()
{
    // Posts nothing and affects only the stored row. Calling it after posting an appended row
    // makes that row count as unchanged.
    CheckActive();
    if (current >= 0 && current < RecordCount()) {
        rows[static_cast<size_t>(current)].status = usUnmodified;
    }
}

void TDataSet::MergeChangeLog()
{
    CheckActive();
    // Posting first lets the row in progress be merged with the rest.
    PostIfEditing();
    for (TRow& row : rows) {
        row.status = usUnmodified;
    }
    deletedRows = 0;
}

void TDataSet::EnableControls()
{
    // Without this guard a surplus call would take the counter to -1, and the next DisableControls
    // would bring it to 0 and disable nothing.
    if (disabledControls > 0) {
        --disabledControls;
    }
}

QVariant TDataSet::ConvertForField(const TFieldDef& pFieldDef, const QVariant& pValue)
{
    // A null is accepted for every type, even in a required field; Post is what refuses it.
    if (!pValue.isValid()) {
        return {};
    }
    const QString& name = pFieldDef.name;
    switch (pFieldDef.type) {
    case ftString:
    case ftWideString: {
        const QString text = TField::ToString(pValue);
        // Too long a text is refused, never cut: size 3 takes "abc" but not "abcd". A size of 0
        // means no limit.
        if (pFieldDef.size > 0 && text.size() > pFieldDef.size) {
            throw EDataSetError(QStringLiteral("O texto de %1 caracteres não cabe no campo %2 (tamanho %3): '%4'")
                                    .arg(text.size())
                                    .arg(name)
                                    .arg(pFieldDef.size)
                                    .arg(text));
        }
        return text;
    }
    case ftMemo:
        return TField::ToString(pValue);
    case ftSmallint: {
        const qint64 value = TField::ToLargeInt(pValue, name);
        CheckRange(pValue, value, std::numeric_limits<qint16>::min(), std::numeric_limits<qint16>::max(), name);
        // The range is that of 16 bits, but the value is stored as qlonglong like the other
        // integer types, so readers handle one type.
        return QVariant(static_cast<qlonglong>(value));
    }
    case ftInteger: {
        const qint64 value = TField::ToLargeInt(pValue, name);
        CheckRange(pValue, value, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), name);
        return QVariant(static_cast<qlonglong>(value));
    }
    case ftLargeint:
        return QVariant(static_cast<qlonglong>(TField::ToLargeInt(pValue, name)));
    case ftBoolean:
        return TField::ToBoolean(pValue, name);
    case ftFloat:
        return TField::ToFloat(pValue, name);
    case ftBCD: {
        const double value = TField::ToFloat(pValue, name);
        // Infinity and NaN have no decimal form, so they are refused here, while ftFloat keeps
        // whatever ToFloat returns.
        if (!std::isfinite(value)) {
            throw EDataSetError(QStringLiteral("O valor %1 está fora da faixa do campo %2").arg(value).arg(name));
        }
        return value;
    }
    case ftDate:
        // Date and time fields both convert through a full date and time and keep just their own
        // part.
        return TField::ToDateTime(pValue, name).date();
    case ftTime:
        return TField::ToDateTime(pValue, name).time();
    case ftDateTime:
        return TField::ToDateTime(pValue, name);
    case ftBlob:
        // Bytes are stored untouched; other values become text first and are then encoded as ANSI
        // bytes.
        if (pValue.typeId() == QMetaType::QByteArray) {
            return pValue;
        }
        return TTextCodec::EncodeAnsi(TField::ToString(pValue));
    // A field of unknown type takes the value as it came, with no conversion or check.
    case ftUnknown:
        break;
    }
    return pValue;
}
