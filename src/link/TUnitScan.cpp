/*
 * Adds up the units' values modulo 256, eight lanes at a time with SSE2 and one by one for the
 * rest.
 */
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
        // A wrapped lane keeps its remainder: 65530 + 10 is stored as 4, and 65540 % 256 is also
        // 4.
        sum += part;
    }
#endif
    // Takes the tail, such as the last 3 of 19 units, or every unit without SSE2.
    for (; i < size; ++i) {
        sum += units[i];
    }
    return sum % 256;
}
