#include <cstddef>
#include <cstdint>

#include "FuzzTargets.h"

// One libFuzzer executable per target; QUILLON_FUZZ_TARGET names its body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t pSize)
{
    return quillonfuzz::QUILLON_FUZZ_TARGET(pData, pSize);
}
