/*
 * Shows a TDataSet as an editable Qt table. The data set has one current record, so reading or
 * changing a cell means moving that cursor to the cell's row; data puts it back afterwards, while
 * setData and DeleteRow do not. Rows count from 0 and records from 1. Structural changes are
 * wrapped in the model's begin and end calls so that attached views stay in step.
 */
#include "ui/TDataSetTableModel.h"

#include <QLineEdit>

#include "db/TDataSet.h"
#include "db/TField.h"

namespace {

// Decides both whether a blank entry is stored as text and whether the editor gets a length limit.
bool IsText(TFieldType pType)
{
    return pType == ftString || pType == ftWideString || pType == ftMemo;
}

}  // namespace

TDataSetTableModel::TDataSetTableModel(TDataSet& pDataSet, QObject* pParent)
    : QAbstractTableModel(pParent)
    , dataSet(pDataSet)
{}

int TDataSetTableModel::rowCount(const QModelIndex& pParent) const
{
    // Cells of a table have no children, so a valid parent gives 0.
    return pParent.isValid() || !dataSet.Active() ? 0 : dataSet.RecordCount();
}

int TDataSetTableModel::columnCount(const QModelIndex& pParent) const
{
    return pParent.isValid() ? 0 : dataSet.FieldCount();
}

QVariant TDataSetTableModel::data(const QModelIndex& pIndex, int pRole) const
{
    // Reading moves the cursor, so outside browse state, for instance during an edit, the cell is
    // given as empty instead.
    if (!pIndex.isValid() || (pRole != Qt::DisplayRole && pRole != Qt::EditRole) || pIndex.row() >= rowCount()
        || dataSet.State() != TDataSet::dsBrowse) {
        return {};
    }
    const int recNo = dataSet.RecNo();
    dataSet.SetRecNo(pIndex.row() + 1);
    const QVariant value = dataSet.Value(pIndex.column());
    dataSet.SetRecNo(recNo);
    return TField::ToString(value);
}

bool TDataSetTableModel::setData(const QModelIndex& pIndex, const QVariant& pValue, int pRole)
{
    if (!pIndex.isValid() || pRole != Qt::EditRole || pIndex.row() >= rowCount()) {
        return false;
    }
    const TFieldType type = dataSet.FieldDefs().at(pIndex.column()).type;
    QVariant value = pValue;
    // Blank input cannot be a number or a date, so it clears such a field with a null value; text
    // fields keep the blanks as typed.
    if (!IsText(type) && pValue.toString().trimmed().isEmpty()) {
        value = QVariant();
    }
    try {
        dataSet.SetRecNo(pIndex.row() + 1);
        dataSet.Edit();
        dataSet.SetFieldValue(pIndex.column(), value);
        dataSet.Post();
    } catch (const std::exception&) {
        // The exception may come before Edit has taken effect, so Cancel runs only while an edit
        // is open.
        if (dataSet.State() == TDataSet::dsEdit) {
            dataSet.Cancel();
        }
        return false;
    }
    emit dataChanged(pIndex, pIndex, {Qt::DisplayRole, Qt::EditRole});
    return true;
}

QVariant TDataSetTableModel::headerData(int pSection, Qt::Orientation pOrientation, int pRole) const
{
    if (pRole != Qt::DisplayRole) {
        return {};
    }
    if (pOrientation == Qt::Vertical) {
        return QString();
    }
    return pSection < dataSet.FieldCount() ? QVariant(dataSet.FieldDefs().at(pSection).name) : QVariant();
}

Qt::ItemFlags TDataSetTableModel::flags(const QModelIndex& pIndex) const
{
    return pIndex.isValid() ? QAbstractTableModel::flags(pIndex) | Qt::ItemIsEditable : Qt::NoItemFlags;
}

int TDataSetTableModel::AppendRow()
{
    const int row = dataSet.RecordCount();
    // Qt requires the announcement before the row count changes. The new record goes to the end,
    // so its row is the old count.
    beginInsertRows(QModelIndex(), row, row);
    dataSet.Append();
    dataSet.Post();
    endInsertRows();
    return row;
}

bool TDataSetTableModel::DeleteRow(int pRow)
{
    // A closed data set has a row count of 0, so each row is refused.
    if (pRow < 0 || pRow >= rowCount()) {
        return false;
    }
    beginRemoveRows(QModelIndex(), pRow, pRow);
    dataSet.SetRecNo(pRow + 1);
    dataSet.Delete();
    endRemoveRows();
    return true;
}

// Must be paired with EndChange, which undoes the two steps in reverse order. Indexes obtained
// before the reset are not valid after it.
void TDataSetTableModel::BeginChange()
{
    beginResetModel();
    dataSet.DisableControls();
}

void TDataSetTableModel::EndChange()
{
    dataSet.EnableControls();
    endResetModel();
}

QWidget* TDataSetItemDelegate::createEditor(QWidget* pParent,
                                            const QStyleOptionViewItem& pOption,
                                            const QModelIndex& pIndex) const
{
    QWidget* editor = QStyledItemDelegate::createEditor(pParent, pOption, pIndex);
    const auto* model = qobject_cast<const TDataSetTableModel*>(pIndex.model());
    auto* lineEdit = qobject_cast<QLineEdit*>(editor);
    // The limit needs this model directly under the view and a line edit as editor; behind a proxy
    // model the cast gives null and the editor stays as Qt made it. A size of 0 sets no limit.
    if (model != nullptr && lineEdit != nullptr) {
        const auto& fieldDef = model->DataSet().FieldDefs().at(pIndex.column());
        if (IsText(fieldDef.type) && fieldDef.size > 0) {
            lineEdit->setMaxLength(fieldDef.size);
        }
    }
    return editor;
}
