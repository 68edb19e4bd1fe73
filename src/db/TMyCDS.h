#pragma once

#include <QList>

#include "db/TFieldDef.h"

class TDataSet;

// Class-level operations on datasets.
class TMyCDS final
{
public:
    TMyCDS() = delete;

    // Replaces the field definitions of a closed pTarget by those of the source:
    // every text definition becomes a string one, or a wide-string one when
    // pUseWideString is set; every other definition is copied unchanged.
    static void CopyFields(const QList<TFieldDef>& pSource, TDataSet& pTarget, bool pUseWideString);
    static void CopyFields(const TDataSet& pSource, TDataSet& pTarget, bool pUseWideString);

    // Marks every row as unchanged and clears the pending changes, keeping the
    // current row.
    static void SetRowsToUnmodified(TDataSet& pCDS);
};
