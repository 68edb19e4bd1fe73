#pragma once

#include <cstdint>

// The Blowfish P-array and S-boxes, and the block encryption that the bcrypt
// key schedule runs a few million times per hash. Plain data on purpose: the
// inner loop must stay free of Qt and of any indirection. Not thread-safe per
// object; every hash owns its own state on the stack and wipes it.
struct TBlowfishState
{
    static constexpr int kPWords = 18;
    static constexpr int kSBoxes = 4;
    static constexpr int kSBoxWords = 256;

    std::uint32_t p[kPWords];
    std::uint32_t s[kSBoxes][kSBoxWords];

    // The fixed initial state: the hexadecimal digits of pi after the point.
    void Initialise();

    // Overwrites the whole state with zeros in a way the compiler keeps.
    void Wipe();

    // Encrypts the 64-bit block (pL, pR) in place. The rounds are written out so
    // that no loop counter sits in the hot path.
    inline void Encrypt(std::uint32_t& pL, std::uint32_t& pR) const
    {
        std::uint32_t l = pL ^ p[0];
        std::uint32_t r = pR;
        r ^= Round(l) ^ p[1];
        l ^= Round(r) ^ p[2];
        r ^= Round(l) ^ p[3];
        l ^= Round(r) ^ p[4];
        r ^= Round(l) ^ p[5];
        l ^= Round(r) ^ p[6];
        r ^= Round(l) ^ p[7];
        l ^= Round(r) ^ p[8];
        r ^= Round(l) ^ p[9];
        l ^= Round(r) ^ p[10];
        r ^= Round(l) ^ p[11];
        l ^= Round(r) ^ p[12];
        r ^= Round(l) ^ p[13];
        l ^= Round(r) ^ p[14];
        r ^= Round(l) ^ p[15];
        l ^= Round(r) ^ p[16];
        pL = r ^ p[17];
        pR = l;
    }

private:
    inline std::uint32_t Round(std::uint32_t x) const
    {
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
    }
};
