// The checksum by folding with carry-less multiplication: 64 bytes per step in
// four independent lanes, then the 16 bytes left over and the tail go through
// the tables. Folding keeps the running value congruent (mod the polynomial)
// to the data seen so far, so the final 16 bytes are a short message with the
// same checksum as everything before them.
//
// Bit layout: a 16-byte block loaded little-endian holds the coefficient of
// x^(127-i) in bit i (the first byte carries the highest powers). Moving a
// block D bits forward multiplies its high half H (bits 0-63) by x^(D+64) and
// its low half L (bits 64-127) by x^D. A multiplier x^n is kept as
// x * (x^(n-1) mod P) with the coefficient of x^(64-j) in bit j, which makes
// the 64x64 product land exactly in the 128-bit block layout.

#include <immintrin.h>

#include "package/crc.h"

namespace brennamor::package::detail {

namespace {

std::uint32_t x_power_mod(unsigned n) noexcept {
    std::uint64_t value = 1;
    for (unsigned i = 0; i < n; ++i) {
        value <<= 1;
        if ((value & 0x100000000ull) != 0)
            value ^= 0x104C11DB7ull;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t reverse_bits(std::uint32_t value) noexcept {
    std::uint32_t out = 0;
    for (int i = 0; i < 32; ++i)
        out |= ((value >> i) & 1u) << (31 - i);
    return out;
}

std::uint64_t multiplier(unsigned n) noexcept { return static_cast<std::uint64_t>(reverse_bits(x_power_mod(n - 1))) << 32; }

struct fold_constants {
    std::uint64_t by_128[2];
    std::uint64_t by_256[2];
    std::uint64_t by_384[2];
    std::uint64_t by_512[2];

    fold_constants() noexcept
        : by_128{multiplier(192), multiplier(128)},
          by_256{multiplier(320), multiplier(256)},
          by_384{multiplier(448), multiplier(384)},
          by_512{multiplier(576), multiplier(512)} {}
};

const fold_constants& constants() noexcept {
    static const fold_constants instance;
    return instance;
}

[[gnu::target("pclmul,sse2")]] inline __m128i load_constant(const std::uint64_t* pair) noexcept {
    return _mm_set_epi64x(static_cast<long long>(pair[1]), static_cast<long long>(pair[0]));
}

[[gnu::target("pclmul,sse2")]] inline __m128i fold(__m128i value, __m128i constant) noexcept {
    return _mm_xor_si128(_mm_clmulepi64_si128(value, constant, 0x00), _mm_clmulepi64_si128(value, constant, 0x11));
}

[[gnu::target("pclmul,sse2")]] inline __m128i load(const std::uint8_t* data) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
}

}  // namespace

bool crc_clmul_available() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

[[gnu::target("pclmul,sse2")]] std::uint32_t crc_update_clmul(std::uint32_t reg, const std::uint8_t* data,
                                                               std::size_t size) noexcept {
    if (size < 64)
        return crc_update_tables(reg, data, size);
    const fold_constants& k = constants();
    __m128i lane0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i lane1 = load(data + 16);
    __m128i lane2 = load(data + 32);
    __m128i lane3 = load(data + 48);
    data += 64;
    size -= 64;
    const __m128i by_512 = load_constant(k.by_512);
    while (size >= 64) {
        lane0 = _mm_xor_si128(fold(lane0, by_512), load(data));
        lane1 = _mm_xor_si128(fold(lane1, by_512), load(data + 16));
        lane2 = _mm_xor_si128(fold(lane2, by_512), load(data + 32));
        lane3 = _mm_xor_si128(fold(lane3, by_512), load(data + 48));
        data += 64;
        size -= 64;
    }
    __m128i value = _mm_xor_si128(_mm_xor_si128(fold(lane0, load_constant(k.by_384)), fold(lane1, load_constant(k.by_256))),
                                  _mm_xor_si128(fold(lane2, load_constant(k.by_128)), lane3));
    const __m128i by_128 = load_constant(k.by_128);
    while (size >= 16) {
        value = _mm_xor_si128(fold(value, by_128), load(data));
        data += 16;
        size -= 16;
    }
    alignas(16) std::uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), value);
    return crc_update_tables(crc_update_tables(0, last, sizeof last), data, size);
}

}  // namespace brennamor::package::detail
