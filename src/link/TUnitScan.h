#pragma once

#include <QStringView>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Searches over the units of the link (bytes as received, or UTF-16 code
// units, one QChar each), eight at a time where the processor allows. The
// receive pass looks at every unit of a chunk for control characters, frame
// ends, line ends and checksums; these keep each look cheap. Stateless: any
// thread may use them, and they cannot fail.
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

    // What the receive pass asks of a chunk's units, found in one pass.
    struct TChunkFacts
    {
        qsizetype eotEnq = -1;  // where the first EOT ENQ begins
        bool stx = false;
        bool cr = false;
        bool control = false;  // ENQ, EOT or NAK; ACK does not count
        bool ascii = true;     // every unit below 0x80
        bool nul = false;      // NUL among the units
    };
    static TChunkFacts ScanChunk(QStringView pUnits);
};

inline qsizetype TUnitScan::FindOutside(QStringView pUnits, qsizetype pFrom, char16_t pLow, char32_t pHigh)
{
    const char16_t* units = pUnits.utf16();
    const qsizetype size = pUnits.size();
    qsizetype i = pFrom;
#ifdef __SSE2__
    // A unit lies inside when its distance above pLow (wrapping below it) is
    // less than the width of the range: the saturating subtraction of the
    // width less one then leaves 0.
    const __m128i low = _mm_set1_epi16(short(pLow));
    const __m128i widthLessOne = _mm_set1_epi16(short(pHigh - pLow - 1));
    for (; i + 8 <= size; i += 8) {
        const __m128i distance = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i)), low);
        const __m128i inside = _mm_cmpeq_epi16(_mm_subs_epu16(distance, widthLessOne), _mm_setzero_si128());
        const unsigned outside = ~unsigned(_mm_movemask_epi8(inside)) & 0xFFFF;
        if (outside != 0) {
            return i + __builtin_ctz(outside) / 2;
        }
    }
#endif
    for (; i < size; ++i) {
        if (units[i] < pLow || units[i] >= pHigh) {
            return i;
        }
    }
    return size;
}
