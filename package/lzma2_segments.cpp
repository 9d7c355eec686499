/*
 * Splits a raw LZMA2 stream into dictionary-reset segments by reading chunk headers only: the
 * control byte gives each chunk's kind and header length, the size fields say how far to skip, and
 * a reset opens a segment that later chunks extend. The walk stops at the end mark, at the first
 * header a decoder would refuse, or when a limit is passed.
 */
#include "package/lzma2_segments.h"

#include <algorithm>

namespace brennamor::package {

namespace {

constexpr std::uint8_t control_end = 0x00;
constexpr std::uint8_t control_stored_reset = 0x01;
constexpr std::uint8_t control_stored = 0x02;
constexpr std::uint8_t control_lzma = 0x80;
constexpr std::uint8_t control_new_properties = 0xC0;
constexpr std::uint8_t control_dictionary_reset = 0xE0;
// lc + lp at most 4 and pb at most 4, as (pb * 5 + lp) * 9 + lc.
constexpr std::uint8_t max_properties = (4 * 5 + 4) * 9 + 8;

unsigned big_endian_16(const std::uint8_t* bytes) { return (unsigned{bytes[0]} << 8) | bytes[1]; }

bool valid_properties(std::uint8_t byte) {
    if (byte > max_properties)
        return false;
    // For 93: lc is 93 % 9 = 3, lp is 10 % 5 = 0 and pb is 93 / 45 = 2; the bound of 224 keeps pb
    // at most 4.
    const unsigned lc = byte % 9;
    const unsigned lp = (byte / 9) % 5;
    return lc + lp <= 4;
}

// One chunk header as the decoder reads it.
struct chunk {
    std::uint64_t header_size = 1;
    std::uint64_t packed = 0;
    std::uint64_t unpacked = 0;
    bool resets_dictionary = false;
};

}  // namespace

segment_walk find_lzma2_segments(const read_at_function& read_at, std::uint64_t start, std::uint64_t end,
                                 const lzma2_segment_limits& limits, std::vector<lzma2_segment>& segments) {
    segments.clear();
    // The decoder's own rules: the first chunk resets the dictionary, and an
    // LZMA chunk after a reset brings new properties.
    bool need_dictionary_reset = true;
    bool need_properties = true;
    std::uint64_t offset = start;
    for (;;) {
        if (offset >= end)
            return segment_walk::malformed;
        // One read for the longest header; the chunk's own kind says how much of it counts.
        std::uint8_t header[6];
        // Near the end fewer than six bytes may remain; available records how many were read, so a
        // short header is refused once its length is known.
        const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof header, end - offset));
        if (!read_at(offset, header, available))
            return segment_walk::malformed;
        const std::uint8_t control = header[0];
        if (control == control_end) {
            if (segments.empty())
                return segment_walk::malformed;
            segments.back().end = offset + 1;
            return segment_walk::found;
        }
        // Controls 0x03 to 0x7F are undefined.
        if (control > control_stored && control < control_lzma)
            return segment_walk::malformed;
        chunk current;
        current.resets_dictionary = control == control_stored_reset || control >= control_dictionary_reset;
        if (current.resets_dictionary) {
            need_dictionary_reset = false;
            need_properties = true;
        } else if (need_dictionary_reset) {
            return segment_walk::malformed;
        }
        // LZMA chunks take 5 header bytes, or 6 when a property byte follows (0xC0 and up); stored
        // chunks take 3.
        if (control >= control_lzma) {
            current.header_size = control >= control_new_properties ? 6 : 5;
            if (control >= control_new_properties)
                need_properties = false;
            else if (need_properties)
                return segment_walk::malformed;
        } else {
            current.header_size = 3;
        }
        // This check also keeps end - offset - header_size from wrapping below zero in the
        // end-mark test.
        if (available < current.header_size)
            return segment_walk::malformed;
        if (control >= control_lzma) {
            // The low five control bits are the top bits of the unpacked size, and both sizes are
            // stored minus one: control 0xE1 followed by bytes 00 00 gives 65537 unpacked bytes.
            current.unpacked = ((std::uint64_t{control} & 0x1F) << 16) + big_endian_16(header + 1) + 1;
            current.packed = big_endian_16(header + 3) + 1;
            if (current.header_size == 6 && !valid_properties(header[5]))
                return segment_walk::malformed;
        } else {
            current.unpacked = big_endian_16(header + 1) + 1;
            current.packed = current.unpacked;
        }
        // The end mark must still fit after this chunk.
        if (end - offset - current.header_size <= current.packed)
            return segment_walk::malformed;
        if (current.resets_dictionary) {
            if (segments.size() == limits.max_segments)
                return segment_walk::too_large;
            // Only a reset opens a segment, and the first chunk must reset, so back() always
            // exists below; a segment's end moves after every chunk.
            segments.push_back({offset, 0, 0});
        }
        lzma2_segment& segment = segments.back();
        segment.unpacked += current.unpacked;
        if (segment.unpacked > limits.max_unpacked)
            return segment_walk::too_large;
        offset += current.header_size + current.packed;
        segment.end = offset;
    }
}

}  // namespace brennamor::package
