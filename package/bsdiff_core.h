#pragma once
// The bsdiff body shared by the bspatch and rbspatch kinds (all integers
// little-endian):
//   ctrl_len (4), diff_len (4), control block (ctrl_len bytes of triples
//   x, y, z, each a 4-byte sign-magnitude number), difference block
//   (diff_len bytes), extra block (the rest of the body).
// For each triple: x difference bytes, each added to the old byte at the old
// position when there is one, then y extra bytes copied as they stand; the old
// position moves by x and then by z.

#include <cstddef>
#include <cstdint>

#include "package/package_format.h"

namespace brennamor::package {

enum bsdiff_result : int {
    bsdiff_ok = 0,
    bsdiff_short_head = 1,  // the body is shorter than its 8-byte head
    bsdiff_corrupt = 2,
};

inline constexpr std::size_t bsdiff_head_size = 8;
inline constexpr std::size_t bsdiff_triple_size = 12;

// Writes exactly new_size bytes to new_data, or gives bsdiff_corrupt. Nothing
// is read outside old_data[0, old_size) and body[0, body_size), nothing
// written outside new_data[0, new_size).
int apply_bsdiff(const std::uint8_t* old_data, std::size_t old_size, const std::uint8_t* body, std::size_t body_size,
                 std::uint8_t* new_data, std::size_t new_size) noexcept;

// The most bytes a body of body_size bytes can produce: every byte of new
// comes from the difference or the extra block. Callers size their output
// from the patch only after checking a declared length against this.
inline std::uint64_t bsdiff_output_limit(std::uint64_t body_size) noexcept {
    return body_size < bsdiff_head_size ? 0 : body_size - bsdiff_head_size;
}

// A control number: magnitude in the low 31 bits, sign in the top bit.
inline std::int64_t bsdiff_control_number(const std::uint8_t* bytes) noexcept {
    const std::uint32_t word = load_u32(bytes);
    const std::int64_t magnitude = word & 0x7FFFFFFFu;
    return (word & 0x80000000u) != 0 ? -magnitude : magnitude;
}

inline void put_bsdiff_control_number(std::uint8_t* bytes, std::int64_t value) noexcept {
    std::uint32_t word = static_cast<std::uint32_t>(value < 0 ? -value : value) & 0x7FFFFFFFu;
    if (value < 0)
        word |= 0x80000000u;
    store_u32(bytes, word);
}

}  // namespace brennamor::package
