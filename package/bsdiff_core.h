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
#include <cstring>

#include "package/package_format.h"

namespace brennamor::package {

enum bsdiff_result : int {
    bsdiff_ok = 0,
    bsdiff_short_head = 1,  // the body is shorter than its 8-byte head
    bsdiff_corrupt = 2,
};

inline constexpr std::size_t bsdiff_head_size = 8;
inline constexpr std::size_t bsdiff_triple_size = 12;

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

// Writes exactly new_size bytes to new_data, or gives bsdiff_corrupt. Nothing
// is read outside old_data[0, old_size) and body[0, body_size), nothing
// written outside new_data[0, new_size).
int apply_bsdiff(const std::uint8_t* old_data, std::size_t old_size, const std::uint8_t* body, std::size_t body_size,
                 std::uint8_t* new_data, std::size_t new_size) noexcept;

// out[0, count) = diff[0, count), each byte plus old_data[q + i] where that
// lies inside the old data.
void bsdiff_add_old(std::uint8_t* out, const std::uint8_t* diff, const std::uint8_t* old_data, std::int64_t old_size,
                    std::int64_t q, std::int64_t count) noexcept;

// Gives a sink's refusal to go on.
inline constexpr int bsdiff_stopped = 3;

// The walk over a body that every use shares: checks each triple against the
// body and new_size, and hands the stretches over in output order:
//   difference(p, diff bytes, q, x) for x bytes at output p over old position q,
//   extra(p, extra bytes, y).
// A handler returning false stops the walk with bsdiff_stopped.
template <typename Difference, typename Extra>
int walk_bsdiff(const std::uint8_t* body, std::size_t body_size, std::size_t new_size, Difference&& difference,
                Extra&& extra) noexcept {
    if (body_size < bsdiff_head_size)
        return bsdiff_short_head;
    // Sizes compared as remainders, never by adding untrusted lengths to pointers.
    const std::uint64_t ctrl_len = load_u32(body);
    const std::uint64_t diff_len = load_u32(body + 4);
    const std::uint64_t after_head = body_size - bsdiff_head_size;
    if (ctrl_len > after_head || diff_len > after_head - ctrl_len)
        return bsdiff_corrupt;
    const std::uint8_t* ctrl = body + bsdiff_head_size;
    const std::uint8_t* diff = ctrl + ctrl_len;
    const std::uint8_t* extra_bytes = diff + diff_len;
    std::uint64_t ctrl_left = ctrl_len;
    std::uint64_t diff_left = diff_len;
    std::uint64_t extra_left = after_head - ctrl_len - diff_len;

    std::uint64_t p = 0;
    // Each triple moves q by at most 3 × 2^31 and there are fewer than 2^30
    // triples, so q stays far inside 64 bits.
    std::int64_t q = 0;
    while (p < new_size) {
        if (ctrl_left < bsdiff_triple_size)
            return bsdiff_corrupt;
        const std::int64_t x = bsdiff_control_number(ctrl);
        const std::int64_t y = bsdiff_control_number(ctrl + 4);
        const std::int64_t z = bsdiff_control_number(ctrl + 8);
        ctrl += bsdiff_triple_size;
        ctrl_left -= bsdiff_triple_size;
        if (x < 0 || y < 0)
            return bsdiff_corrupt;

        const std::uint64_t ux = static_cast<std::uint64_t>(x);
        if (ux > new_size - p || ux > diff_left)
            return bsdiff_corrupt;
        if (ux > 0 && !difference(p, diff, q, x))
            return bsdiff_stopped;
        diff += ux;
        diff_left -= ux;
        p += ux;
        q += x;

        const std::uint64_t uy = static_cast<std::uint64_t>(y);
        if (uy > new_size - p || uy > extra_left)
            return bsdiff_corrupt;
        if (uy > 0 && !extra(p, extra_bytes, uy))
            return bsdiff_stopped;
        extra_bytes += uy;
        extra_left -= uy;
        p += uy;
        q += z;
    }
    return bsdiff_ok;
}

// The most bytes a body of body_size bytes can produce: every byte of new
// comes from the difference or the extra block. Callers size their output
// from the patch only after checking a declared length against this.
inline std::uint64_t bsdiff_output_limit(std::uint64_t body_size) noexcept {
    return body_size < bsdiff_head_size ? 0 : body_size - bsdiff_head_size;
}

}  // namespace brennamor::package
