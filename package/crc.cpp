/*
 * Computes the package checksum's raw register by table lookup, eight bytes per step, and passes
 * inputs of 128 bytes or more to the carry-less multiplication path when the processor has it. The
 * eight tables are built once, lazily, and read by every caller. crc_finish turns a finished
 * register into the checksum by reversing its 32 bits.
 */
#include "package/crc.h"

#include <cstring>

namespace brennamor::package {

namespace {

constexpr std::uint32_t reflected_polynomial = 0xEDB88320u;

// Slicing by eight: table[k][b] advances byte b through k further zero bytes.
struct crc_tables {
    std::uint32_t table[8][256];

    crc_tables() noexcept {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t reg = b;
            for (int bit = 0; bit < 8; ++bit)
                reg = (reg & 1) != 0 ? (reg >> 1) ^ reflected_polynomial : reg >> 1;
            table[0][b] = reg;
        }
        // Each further table pushes the previous table's value through one more zero byte: it
        // shifts out the low byte and folds that byte back in through table[0].
        for (int k = 1; k < 8; ++k)
            for (std::uint32_t b = 0; b < 256; ++b)
                table[k][b] = (table[k - 1][b] >> 8) ^ table[0][table[k - 1][b] & 0xFF];
    }
};

// Built once, on first use, and shared by every thread.
const crc_tables& tables() noexcept {
    static const crc_tables instance;
    return instance;
}

// Swaps adjacent bits, then pairs, then nibbles, and the byte swap completes the reversal: 1
// becomes 2, then 8, then 0x80, then 0x80000000.
std::uint32_t bit_reverse(std::uint32_t value) noexcept {
    value = ((value >> 1) & 0x55555555u) | ((value & 0x55555555u) << 1);
    value = ((value >> 2) & 0x33333333u) | ((value & 0x33333333u) << 2);
    value = ((value >> 4) & 0x0F0F0F0Fu) | ((value & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(value);
}

}  // namespace

namespace detail {

std::uint32_t crc_update_tables(std::uint32_t reg, const std::uint8_t* data, std::size_t size) noexcept {
    const auto& t = tables().table;
    while (size >= 8) {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::memcpy(&low, data, 4);
        std::memcpy(&high, data + 4, 4);
        low ^= reg;
        // The byte with seven bytes after it goes through t[7] and the last byte through t[0]; the
        // XOR of the eight lookups is the register after all eight bytes.
        reg = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        data += 8;
        size -= 8;
    }
    while (size-- > 0)
        reg = (reg >> 8) ^ t[0][(reg ^ *data++) & 0xFF];
    return reg;
}

}  // namespace detail

std::uint32_t crc_update(std::uint32_t reg, const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Asked once, on the first call, and reused by every later call.
    static const bool clmul = detail::crc_clmul_available();
    if (clmul && size >= 128)
        return detail::crc_update_clmul(reg, bytes, size);
    return detail::crc_update_tables(reg, bytes, size);
}

std::uint32_t crc_finish(std::uint32_t reg) noexcept { return bit_reverse(reg); }

}  // namespace brennamor::package
