#pragma once

#include <QStringView>

// Searches over the units of the link (bytes as received, or UTF-16 code
// units, one QChar each), eight at a time where the processor allows. The
// receive pass looks at every unit of a chunk for control characters, frame
// ends, line ends and checksums; these keep each look cheap.
class TUnitScan final
{
public:
    TUnitScan() = delete;

    // The index of the first unit from pFrom on whose value lies outside
    // [pLow, pHigh), or the size of pUnits when there is none. pLow < pHigh <= 0x10000.
    static qsizetype FindOutside(QStringView pUnits, qsizetype pFrom, char16_t pLow, char32_t pHigh);
    // The index of the first unit from pFrom on below pLimit (> 0), or the size.
    static qsizetype FindBelow(QStringView pUnits, qsizetype pFrom, char16_t pLimit)
    {
        return FindOutside(pUnits, pFrom, pLimit, 0x10000);
    }
    // Whether every unit is below pLimit (> 0).
    static bool AllBelow(QStringView pUnits, char16_t pLimit)
    {
        return FindOutside(pUnits, 0, 0, pLimit) == pUnits.size();
    }
    // The sum of the units' values, modulo 256.
    static unsigned SumModulo256(QStringView pUnits);
};
