#pragma once
// The "rbspatch" file (all integers little-endian):
//   0  u64 length of the patch file      8  u32 unused
//   12 u32 ops_len (a multiple of 4)     16 u64 length of the source
//   24 u32 unused                        28 u64 length of the target
//   36 u32 unused                        40 operation list (ops_len bytes)
//   then the operation data, consumed front to back.
// Operations, in 32-bit words:
//   L≠0, 0                      copy L bytes of operation data
//   L≠0, D≠0, offset64, M       bsdiff block: old = D source bytes at offset,
//                               body = next L bytes of data, M bytes out
//   0, 0, 0, Z                  Z zero bytes
//   0, K64≠0, offset64          copy K source bytes from offset

#include <cstddef>
#include <cstdint>

namespace brennamor::package {

inline constexpr std::size_t rbspatch_header_size = 40;
inline constexpr std::size_t rbspatch_patch_length_at = 0;
inline constexpr std::size_t rbspatch_ops_length_at = 12;
inline constexpr std::size_t rbspatch_source_length_at = 16;
inline constexpr std::size_t rbspatch_target_length_at = 28;

enum class rbspatch_op_kind { data_copy, bsdiff_block, zero_run, source_copy };

struct rbspatch_operation {
    rbspatch_op_kind kind = rbspatch_op_kind::data_copy;
    std::uint32_t data_length = 0;    // L: bytes of operation data used
    std::uint32_t old_length = 0;     // D
    std::uint64_t offset = 0;         // in the source
    std::uint64_t length = 0;         // bytes written to the target (M, Z or K; L for a data copy)
};

enum class rbspatch_parse { operation, end, truncated };

// Decodes the operation at words[index] and moves index past it; truncated
// when the list ends inside an operation's words.
inline rbspatch_parse next_rbspatch_operation(const std::uint32_t* words, std::size_t count, std::size_t& index,
                                              rbspatch_operation& op) noexcept {
    if (index >= count)
        return rbspatch_parse::end;
    const std::size_t left = count - index;
    const std::uint32_t* w = words + index;
    auto wide = [](std::uint32_t low, std::uint32_t high) {
        return static_cast<std::uint64_t>(high) << 32 | low;
    };
    if (left < 2)
        return rbspatch_parse::truncated;
    if (w[0] != 0) {
        if (w[1] == 0) {
            op = {rbspatch_op_kind::data_copy, w[0], 0, 0, w[0]};
            index += 2;
            return rbspatch_parse::operation;
        }
        if (left < 5)
            return rbspatch_parse::truncated;
        op = {rbspatch_op_kind::bsdiff_block, w[0], w[1], wide(w[2], w[3]), w[4]};
        index += 5;
        return rbspatch_parse::operation;
    }
    if (left < 3)
        return rbspatch_parse::truncated;
    const std::uint64_t k = wide(w[1], w[2]);
    if (k == 0) {
        if (left < 4)
            return rbspatch_parse::truncated;
        op = {rbspatch_op_kind::zero_run, 0, 0, 0, w[3]};
        index += 4;
        return rbspatch_parse::operation;
    }
    if (left < 5)
        return rbspatch_parse::truncated;
    op = {rbspatch_op_kind::source_copy, 0, 0, wide(w[3], w[4]), k};
    index += 5;
    return rbspatch_parse::operation;
}

}  // namespace brennamor::package
