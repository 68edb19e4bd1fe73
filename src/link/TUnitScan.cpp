/*
 * Sums and classifies the units of a received chunk, eight at a time with SSE2 and one at a time
 * otherwise. ScanChunk lets ScanBlocks set the facts for the whole blocks, then ScanUnit adds the
 * units left over to the same facts; both report an ENQ through NoteEnq.
 */
#include "TUnitScan.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

using TChunkFacts = TUnitScan::TChunkFacts;

// An EOT ENQ ends at the ENQ at pAt; only the first one counts.
void NoteEnq(TChunkFacts& pFacts, const char16_t* pUnits, qsizetype pAt)
{
    // Looking back in the full array finds pairs split between blocks: EOT at 7 and ENQ at 8 give
    // 7. At index 0 there is no unit before to read.
    if (pFacts.eotEnq < 0 && pAt > 0 && pUnits[pAt - 1] == u'\x04') {
        pFacts.eotEnq = pAt - 1;
    }
}

#ifdef __SSE2__
__m128i Load(const char16_t* pUnits)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pUnits));
}

bool AnyLaneSet(__m128i pLanes)
{
    // Lanes equal to zero compare as all ones, so a mask of 0xFFFF means that all eight are zero.
    return _mm_movemask_epi8(_mm_cmpeq_epi16(pLanes, _mm_setzero_si128())) != 0xFFFF;
}

// The facts of the whole blocks of eight units; returns where the units left
// over begin.
qsizetype ScanBlocks(const char16_t* pUnits, qsizetype pSize, TChunkFacts& pFacts)
{
    const __m128i stx = _mm_set1_epi16(0x02);
    const __m128i cr = _mm_set1_epi16(0x0D);
    const __m128i eot = _mm_set1_epi16(0x04);
    const __m128i enq = _mm_set1_epi16(0x05);
    const __m128i nak = _mm_set1_epi16(0x15);
    const __m128i aboveAscii = _mm_set1_epi16(short(0xFF80));
    __m128i stxSeen = _mm_setzero_si128();
    __m128i crSeen = _mm_setzero_si128();
    __m128i controlSeen = _mm_setzero_si128();
    __m128i nulSeen = _mm_setzero_si128();
    __m128i highBits = _mm_setzero_si128();
    // Every unit looked for lies outside [0x16, 0x80): a block of text between
    // them, most blocks of a frame, is passed over after one test.
    const __m128i textLow = _mm_set1_epi16(0x16);
    const __m128i textWidthLessOne = _mm_set1_epi16(0x80 - 0x16 - 1);
    qsizetype i = 0;
    for (; i + 8 <= pSize; i += 8) {
        const __m128i block = Load(pUnits + i);
        // The width less one is 0x69. 'A' (0x41) is 0x2B above the low end and saturates to 0, so
        // it is text; 0x80 leaves 1, and CR wraps to 0xFFF7 and leaves 0xFF8E.
        const __m128i text =
            _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(block, textLow), textWidthLessOne), _mm_setzero_si128());
        if (_mm_movemask_epi8(text) == 0xFFFF) {
            continue;
        }
        const __m128i enqLanes = _mm_cmpeq_epi16(block, enq);
        stxSeen = _mm_or_si128(stxSeen, _mm_cmpeq_epi16(block, stx));
        crSeen = _mm_or_si128(crSeen, _mm_cmpeq_epi16(block, cr));
        controlSeen = _mm_or_si128(
            controlSeen,
            _mm_or_si128(enqLanes, _mm_or_si128(_mm_cmpeq_epi16(block, eot), _mm_cmpeq_epi16(block, nak))));
        highBits = _mm_or_si128(highBits, _mm_and_si128(block, aboveAscii));
        nulSeen = _mm_or_si128(nulSeen, _mm_cmpeq_epi16(block, _mm_setzero_si128()));
        if (pFacts.eotEnq < 0) {
            // Each lane owns two mask bits: an ENQ in lane 3 sets bits 6 and 7, and both halve to
            // 3. The second visit changes nothing.
            for (unsigned lanes = unsigned(_mm_movemask_epi8(enqLanes)); lanes != 0; lanes &= lanes - 1) {
                NoteEnq(pFacts, pUnits, i + __builtin_ctz(lanes) / 2);
            }
        }
    }
    // These assignments replace what pFacts held, so the blocks must be scanned before the single
    // units.
    pFacts.stx = AnyLaneSet(stxSeen);
    pFacts.cr = AnyLaneSet(crSeen);
    pFacts.control = AnyLaneSet(controlSeen);
    pFacts.ascii = !AnyLaneSet(highBits);
    pFacts.nul = AnyLaneSet(nulSeen);
    return i;
}
#endif

void ScanUnit(TChunkFacts& pFacts, const char16_t* pUnits, qsizetype pAt)
{
    switch (const char16_t unit = pUnits[pAt]) {
    case u'\x02':
        pFacts.stx = true;
        break;
    case u'\r':
        pFacts.cr = true;
        break;
    case u'\x05':
        pFacts.control = true;
        NoteEnq(pFacts, pUnits, pAt);
        break;
    case u'\x04':
    case u'\x15':
        pFacts.control = true;
        break;
    case u'\0':
        pFacts.nul = true;
        break;
    default:
        // The units handled above are all below 0x80, so only the others can clear ascii.
        pFacts.ascii = pFacts.ascii && unit < 0x80;
        break;
    }
}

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
    // Eight lanes add up to at most 524280, so the total cannot overflow here.
    for (const char16_t part : parts) {
        sum += part;
    }
#endif
    for (; i < size; ++i) {
        sum += units[i];
    }
    return sum % 256;
}

TUnitScan::TChunkFacts TUnitScan::ScanChunk(QStringView pUnits)
{
    TChunkFacts facts;
    const char16_t* units = pUnits.utf16();
    const qsizetype size = pUnits.size();
    qsizetype i = 0;
#ifdef __SSE2__
    i = ScanBlocks(units, size, facts);
#endif
    // With 10 units the blocks cover 0 to 7 and this loop takes 8 and 9; without SSE2 it takes
    // them all.
    for (; i < size; ++i) {
        ScanUnit(facts, units, i);
    }
    return facts;
}
