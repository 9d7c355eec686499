/*
 * Implements the x86 CALL/JMP converter in both directions with one routine, which scans for E8/E9
 * opcodes and rewrites the following 4-byte displacement by adding or subtracting the address
 * after the instruction. A small mask of recently skipped opcodes decides whether a candidate is
 * converted; the name test picks which files get the filter.
 */
#include "package/bcj_x86.h"

#include <cstring>

namespace brennamor::package {

namespace {

bool is_address_high_byte(std::uint8_t b) noexcept { return b == 0x00 || b == 0xFF; }

// One pass over a whole buffer. The mask remembers which of the last bytes
// were E8/E9 opcodes that were not converted, because a byte pattern that
// overlaps such an opcode is less likely to be a real branch.
void convert(std::uint8_t* data, std::size_t size, bool encoding) noexcept {
    static const bool allowed_by_mask[8] = {true, true, true, false, true, false, false, false};
    static const std::uint32_t bit_number_by_mask[8] = {0, 1, 2, 2, 3, 3, 3, 3};
    if (size < 5)
        return;
    std::uint32_t previous_mask = 0;
    // Starting 5 before zero makes an opcode at position 0 measure distance 5, so it keeps the
    // zero mask.
    std::uint32_t previous_position = static_cast<std::uint32_t>(0) - 5;
    // Stopping at size − 5 keeps position + 4, the displacement's high byte, inside the buffer.
    const std::size_t limit = size - 5;
    std::size_t position = 0;
    while (position <= limit) {
        std::uint8_t b = data[position];
        if (b != 0xE8 && b != 0xE9) {
            ++position;
            continue;
        }
        // Positions count modulo 2^32, as the 32-bit displacements do.
        const auto here = static_cast<std::uint32_t>(position);
        const std::uint32_t distance = here - previous_position;
        previous_position = here;
        // Farther than 5 bytes the earlier opcodes no longer overlap this one; nearer, the mask
        // shifts once per byte moved.
        if (distance > 5) {
            previous_mask = 0;
        } else {
            for (std::uint32_t i = 0; i < distance; ++i) {
                previous_mask &= 0x77;
                previous_mask <<= 1;
            }
        }
        b = data[position + 4];
        // Only a high byte of 00 or FF, a small signed displacement, is converted.
        if (is_address_high_byte(b) && allowed_by_mask[(previous_mask >> 1) & 0x7] && (previous_mask >> 1) < 0x10) {
            std::uint32_t source = static_cast<std::uint32_t>(b) << 24 | static_cast<std::uint32_t>(data[position + 3]) << 16 |
                                   static_cast<std::uint32_t>(data[position + 2]) << 8 | data[position + 1];
            std::uint32_t destination = 0;
            for (;;) {
                // The target is taken from the next instruction's address: at 0x100 a displacement
                // of 0x20 encodes as 0x125.
                destination = encoding ? source + (here + 5) : source - (here + 5);
                if (previous_mask == 0)
                    break;
                const std::uint32_t index = bit_number_by_mask[previous_mask >> 1];
                b = static_cast<std::uint8_t>(destination >> (24 - index * 8));
                if (!is_address_high_byte(b))
                    break;
                // When the checked byte looks like an address byte, its low bits are inverted and
                // the sum is redone.
                source = destination ^ ((1u << (32 - index * 8)) - 1);
            }
            // Bit 24 of the result chooses the high byte: set gives FF, clear gives 00.
            data[position + 4] = static_cast<std::uint8_t>(~(((destination >> 24) & 1) - 1));
            data[position + 3] = static_cast<std::uint8_t>(destination >> 16);
            data[position + 2] = static_cast<std::uint8_t>(destination >> 8);
            data[position + 1] = static_cast<std::uint8_t>(destination);
            position += 5;
            previous_mask = 0;
        } else {
            ++position;
            // Bit 0 records a skipped opcode; bit 4 records that its high byte was 00 or FF.
            previous_mask |= 1;
            if (is_address_high_byte(b))
                previous_mask |= 0x10;
        }
    }
}

}  // namespace

void bcj_x86_decode(std::uint8_t* data, std::size_t size) noexcept { convert(data, size, false); }

void bcj_x86_encode(std::uint8_t* data, std::size_t size) noexcept { convert(data, size, true); }

bool is_bcj_filtered_name(const char* name) noexcept {
    const std::size_t length = std::strlen(name);
    // Names shorter than four characters never match.
    if (length < 4)
        return false;
    const char* suffix = name + length - 4;
    return std::memcmp(suffix, ".exe", 4) == 0 || std::memcmp(suffix, ".dll", 4) == 0;
}

}  // namespace brennamor::package
