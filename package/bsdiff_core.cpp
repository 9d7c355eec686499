#include "package/bsdiff_core.h"

#include <algorithm>
#include <cstring>

namespace brennamor::package {

// One pass over each byte: this loop is most of a patch's time.
void bsdiff_add_old(std::uint8_t* __restrict out, const std::uint8_t* __restrict diff,
                    const std::uint8_t* __restrict old_data, std::int64_t old_size, std::int64_t q,
                    std::int64_t count) noexcept {
    const std::int64_t first = std::clamp<std::int64_t>(-q, 0, count);
    const std::int64_t end = std::clamp<std::int64_t>(old_size - q, first, count);
    std::memcpy(out, diff, static_cast<std::size_t>(first));
    // The old pointer is formed only when it points inside the old data: a
    // hostile seek must not even produce an out-of-bounds address.
    if (first < end) {
        const std::uint8_t* __restrict under = old_data + (q + first);
        for (std::int64_t i = first; i < end; ++i)
            out[i] = static_cast<std::uint8_t>(diff[i] + under[i - first]);
    }
    std::memcpy(out + end, diff + end, static_cast<std::size_t>(count - end));
}

int apply_bsdiff(const std::uint8_t* old_data, std::size_t old_size, const std::uint8_t* body, std::size_t body_size,
                 std::uint8_t* new_data, std::size_t new_size) noexcept {
    const std::int64_t old_length = static_cast<std::int64_t>(old_size);
    return walk_bsdiff(
        body, body_size, new_size,
        [&](std::uint64_t p, const std::uint8_t* diff, std::int64_t q, std::int64_t x) {
            bsdiff_add_old(new_data + p, diff, old_data, old_length, q, x);
            return true;
        },
        [&](std::uint64_t p, const std::uint8_t* extra, std::uint64_t y) {
            std::memcpy(new_data + p, extra, y);
            return true;
        });
}

}  // namespace brennamor::package
