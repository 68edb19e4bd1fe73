/*
 * Copies field definitions between datasets with their text types made uniform, and resets the
 * change state of a dataset by a pass over its rows.
 */
#include "TMyCDS.h"

#include "db/TDataSet.h"

void TMyCDS::CopyFields(const QList<TFieldDef>& pSource, TDataSet& pTarget, bool pUseWideString)
{
    QList<TFieldDef> fields;
    fields.reserve(pSource.size());
    // Each definition is taken by value, so the type changes in the copy and the source list stays
    // as it was.
    for (TFieldDef field : pSource) {
        if (field.type == ftString || field.type == ftWideString) {
            field.type = pUseWideString ? ftWideString : ftString;
        }
        fields.append(field);
    }
    pTarget.SetFieldDefs(fields);
}

void TMyCDS::CopyFields(const TDataSet& pSource, TDataSet& pTarget, bool pUseWideString)
{
    CopyFields(pSource.FieldDefs(), pTarget, pUseWideString);
}

void TMyCDS::SetRowsToUnmodified(TDataSet& pCDS)
{
    if (!pCDS.Active()) {
        return;
    }
    const int recNo = pCDS.RecNo();
    pCDS.DisableControls();
    pCDS.First();
    while (!pCDS.Eof()) {
        pCDS.MarkUnmodified();
        pCDS.Next();
    }
    pCDS.MergeChangeLog();
    // The pass has moved the cursor to the end; without a positive record number to return to, the
    // first row becomes current.
    if (recNo > 0) {
        pCDS.SetRecNo(recNo);
    } else {
        pCDS.First();
    }
    pCDS.EnableControls();
}
