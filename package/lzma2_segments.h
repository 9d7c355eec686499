#pragma once
// Finds where a raw LZMA2 stream can be decoded in independent pieces without
// decoding it: every chunk header carries its packed and unpacked sizes, and a
// chunk that resets the dictionary (control 0x01, or 0xE0 and above) starts a
// piece that needs nothing decoded before it. The walk accepts only what an
// LZMA2 decoder accepts; anything else is left to the decoder to report.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace brennamor::package {

// From one dictionary reset up to the next one, or to the end mark included.
struct lzma2_segment {
    std::uint64_t begin = 0;     // offset of its first chunk header
    std::uint64_t end = 0;       // offset after its last chunk
    std::uint64_t unpacked = 0;  // bytes it decodes to
};

struct lzma2_segment_limits {
    std::size_t max_segments = std::size_t{1} << 16;
    std::uint64_t max_unpacked = std::uint64_t{1} << 32;  // per segment
};

enum class segment_walk {
    found,      // segments hold the whole stream; the last ends with the end mark
    malformed,  // a header an LZMA2 decoder refuses, or a chunk past the end
    too_large,  // more segments, or a larger one, than the limits allow
};

// Reads size bytes at offset; false when they are not there.
using read_at_function = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t size)>;

// Walks the chunk headers from start; no chunk may reach past end.
segment_walk find_lzma2_segments(const read_at_function& read_at, std::uint64_t start, std::uint64_t end,
                                 const lzma2_segment_limits& limits, std::vector<lzma2_segment>& segments);

}  // namespace brennamor::package
