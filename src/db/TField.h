#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

#include "db/TFieldDef.h"

class TDataSet;

// One field of a dataset's current row, read with a conversion. A null value
// reads as 0, false, the zero date (30/12/1899 00:00) or the empty text; a value
// that cannot be read as the asked type throws EDataSetError. Valid while the
// dataset lives and keeps its field definitions.
//
// Dates and times are wall-clock values: AsDateTime gives a QDateTime in UTC
// whose date() and time() are the stored ones, and day numbers (AsFloat, and
// numbers read as dates) count days from 30/12/1899 with the time of day as
// the fraction, whatever the machine's time zone.
class TField final
{
public:
    TField(const TDataSet& pDataSet, int pIndex);

    const QString& FieldName() const;
    TFieldType DataType() const;
    int Size() const;
    int Index() const { return index; }

    QVariant Value() const;
    bool IsNull() const;
    int AsInteger() const;
    qint64 AsLargeInt() const;
    double AsFloat() const;
    bool AsBoolean() const;
    QString AsString() const;
    QDateTime AsDateTime() const;

    // The conversions behind the readers, for a value of any stored type.
    static qint64 ToLargeInt(const QVariant& pValue, const QString& pFieldName);
    static double ToFloat(const QVariant& pValue, const QString& pFieldName);
    static bool ToBoolean(const QVariant& pValue, const QString& pFieldName);
    static QString ToString(const QVariant& pValue);
    static QDateTime ToDateTime(const QVariant& pValue, const QString& pFieldName);

    // 30/12/1899 00:00 in UTC, the date of a null or zero date and time value.
    static QDateTime ZeroDateTime();

private:
    const TDataSet* dataSet;
    int index;
};
