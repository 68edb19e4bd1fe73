#pragma once

#include <QString>

enum TFieldType
{
    ftUnknown,
    ftString,
    ftWideString,
    ftSmallint,
    ftInteger,
    ftLargeint,
    ftBoolean,
    ftFloat,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftMemo,
    ftBlob,
};

// One field definition of a dataset or a query. size is the length in
// characters for the text types, the number of decimals for ftBCD and 0 for the
// rest (0 for a text field means no limit).
struct TFieldDef
{
    QString name;
    TFieldType type = ftUnknown;
    int size = 0;
    bool required = false;

    bool operator==(const TFieldDef&) const = default;
};
