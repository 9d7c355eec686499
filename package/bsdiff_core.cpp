#include "package/package_format.h"
#include "package/bsdiff_core.h"

#include <algorithm>
#include <cstring>

namespace brennamor::package {

namespace {

// new[i] += old[i] for the part of [q, q + count) that lies inside the old data;
// difference bytes before or past the old data stay as they are.
void add_old(std::uint8_t* out, const std::uint8_t* old_data, std::int64_t old_size, std::int64_t q,
             std::int64_t count) noexcept {
    const std::int64_t first = std::max<std::int64_t>(0, -q);
    const std::int64_t end = std::min<std::int64_t>(count, old_size - q);
    for (std::int64_t i = first; i < end; ++i)
        out[i] = static_cast<std::uint8_t>(out[i] + old_data[q + i]);
}

}  // namespace

int apply_bsdiff(const std::uint8_t* old_data, std::size_t old_size, const std::uint8_t* body, std::size_t body_size,
                 std::uint8_t* new_data, std::size_t new_size) noexcept {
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
    const std::uint8_t* extra = diff + diff_len;
    std::uint64_t ctrl_left = ctrl_len;
    std::uint64_t diff_left = diff_len;
    std::uint64_t extra_left = after_head - ctrl_len - diff_len;

    const std::int64_t old_length = static_cast<std::int64_t>(old_size);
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
        std::memcpy(new_data + p, diff, ux);
        add_old(new_data + p, old_data, old_length, q, x);
        diff += ux;
        diff_left -= ux;
        p += ux;
        q += x;

        const std::uint64_t uy = static_cast<std::uint64_t>(y);
        if (uy > new_size - p || uy > extra_left)
            return bsdiff_corrupt;
        std::memcpy(new_data + p, extra, uy);
        extra += uy;
        extra_left -= uy;
        p += uy;
        q += z;
    }
    return bsdiff_ok;
}

}  // namespace brennamor::package
