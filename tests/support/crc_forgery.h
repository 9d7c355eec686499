#pragma once
// The attack that the files header's signature alone cannot stop: CRC-32 is
// linear, so four chosen bytes give any text the checksum of any other. Tests
// forge install scripts with it to show what the strong-signature block is for.

#include <cstdint>
#include <string>

#include "package/crc.h"

namespace test_support {

// Rewrites the last four bytes of bytes so that its package checksum becomes
// target. The checksum of the text with those bytes x is c0 ^ L(x) for a
// linear L, so a 32 x 32 system over GF(2) gives x. False when it has no
// solution (it always has one for CRC-32, whose L is invertible).
inline bool forge_crc_tail(std::string& bytes, std::uint32_t target) {
    if (bytes.size() < 4)
        return false;
    const std::size_t tail = bytes.size() - 4;
    const auto checksum_with = [&](std::uint32_t x) {
        for (int i = 0; i < 4; ++i)
            bytes[tail + i] = static_cast<char>(x >> (8 * i));
        return brennamor::package::package_crc(bytes.data(), bytes.size());
    };
    const std::uint32_t base = checksum_with(0);
    // Row r: the effect of bit r of x, and in its high half which bits of x make it up.
    std::uint64_t rows[32];
    for (int bit = 0; bit < 32; ++bit)
        rows[bit] = (checksum_with(1u << bit) ^ base) | std::uint64_t{1} << (32 + bit);
    // Gauss-Jordan on the effects, carrying the combinations along.
    for (int column = 0; column < 32; ++column) {
        int pivot = column;
        while (pivot < 32 && ((rows[pivot] >> column) & 1) == 0)
            ++pivot;
        if (pivot == 32)
            return false;
        std::swap(rows[pivot], rows[column]);
        for (int r = 0; r < 32; ++r)
            if (r != column && ((rows[r] >> column) & 1) != 0)
                rows[r] ^= rows[column];
    }
    // Now row c has effect exactly bit c: x is the sum of the rows for the bits of the wanted change.
    const std::uint32_t wanted = target ^ base;
    std::uint32_t x = 0;
    for (int c = 0; c < 32; ++c)
        if (((wanted >> c) & 1) != 0)
            x ^= static_cast<std::uint32_t>(rows[c] >> 32);
    return checksum_with(x) == target;
}

}  // namespace test_support
