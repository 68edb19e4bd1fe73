#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

class TDataSet;

// An editable table over an in-memory dataset, one column per field, headed by
// the field names. Each edit of a cell is posted at once, so the dataset never
// stays in an edit between two calls. A value the field cannot take (text in
// an integer field, a text longer than the field) is refused and the cell keeps
// its value. Main thread; the dataset must outlive the model.
class TDataSetTableModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TDataSetTableModel)

public:
    explicit TDataSetTableModel(TDataSet& pDataSet, QObject* pParent = nullptr);

    int rowCount(const QModelIndex& pParent = QModelIndex()) const override;
    int columnCount(const QModelIndex& pParent = QModelIndex()) const override;
    QVariant data(const QModelIndex& pIndex, int pRole = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& pIndex, const QVariant& pValue, int pRole = Qt::EditRole) override;
    QVariant headerData(int pSection, Qt::Orientation pOrientation, int pRole = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& pIndex) const override;

    // Appends an empty row and returns its number (from 0).
    int AppendRow();
    // Deletes row pRow (from 0); false when there is no such row.
    bool DeleteRow(int pRow);

    // Around changes made to the dataset directly: the view is told to forget
    // every row and read them again at EndChange.
    void BeginChange();
    void EndChange();

    TDataSet& DataSet() const { return dataSet; }

private:
    TDataSet& dataSet;
};

// Line editors for a dataset's cells, limited to the length of text fields.
class TDataSetItemDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TDataSetItemDelegate)

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget*
    createEditor(QWidget* pParent, const QStyleOptionViewItem& pOption, const QModelIndex& pIndex) const override;
};
