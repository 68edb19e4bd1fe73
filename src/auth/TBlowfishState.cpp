/*
 * Fills a Blowfish state from one constant table and zeroes it on request.
 */
#include "TBlowfishState.h"

#include <cstring>

#include <string.h>

namespace {

constexpr std::uint32_t kPiWords[TBlowfishState::kPWords + TBlowfishState::kSBoxes * TBlowfishState::kSBoxWords] = {
#include "TBlowfishPi.inc"
};

static_assert(sizeof(TBlowfishState) == sizeof(kPiWords), "the state is the P-array followed by the S-boxes");

}  // namespace

void TBlowfishState::Initialise()
{
    std::memcpy(p, kPiWords, sizeof(p));
    // Skipping kPWords entries, 18, lands on the first S-box word of the table.
    std::memcpy(s, kPiWords + kPWords, sizeof(s));
}

void TBlowfishState::Wipe()
{
    explicit_bzero(this, sizeof(*this));
}
