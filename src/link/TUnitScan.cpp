#include "TUnitScan.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

#ifdef __SSE2__
__m128i Load(const char16_t* pUnits)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pUnits));
}
#endif

}  // namespace

qsizetype TUnitScan::FindOutside(QStringView pUnits, qsizetype pFrom, char16_t pLow, char32_t pHigh)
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
        const __m128i distance = _mm_sub_epi16(Load(units + i), low);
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

unsigned TUnitScan::SumModulo256(QStringView pUnits)
{
    const char16_t* units = pUnits.utf16();
    const qsizetype size = pUnits.size();
    qsizetype i = 0;
    unsigned sum = 0;
#ifdef __SSE2__
    // Sums of 16 bits per lane wrap modulo 65536, a multiple of 256.
    __m128i lanes = _mm_setzero_si128();
    for (; i + 8 <= size; i += 8) {
        lanes = _mm_add_epi16(lanes, Load(units + i));
    }
    alignas(16) char16_t parts[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), lanes);
    for (const char16_t part : parts) {
        sum += part;
    }
#endif
    for (; i < size; ++i) {
        sum += units[i];
    }
    return sum % 256;
}
