#pragma once
// Field encodings of launcher messages: little-endian integers, 0xFF/0x00 flags,
// narrow strings with a u8 count, wide strings as UTF-16 code units with a u16 count.

#include <cstdint>
#include <string_view>

#include "quelno/byte_cursor.h"
#include "quelno/utf16.h"
#include "quelno/win_utils/fixed_packet.h"

namespace quelno::win_utils {

class packet_writer {
public:
    explicit packet_writer(pipe_packet& packet) noexcept : m_packet(packet) {}

    packet_writer& u8(std::uint8_t value);
    packet_writer& u16(std::uint16_t value);
    packet_writer& u32(std::uint32_t value);
    packet_writer& u64(std::uint64_t value);
    packet_writer& flag(bool value);
    // At most 255 bytes are written; a longer text is cut between characters.
    packet_writer& narrow_string(std::string_view text);
    // The UTF-8 text converted to UTF-16 code units.
    packet_writer& wide_string(std::string_view utf8);

private:
    template <typename T>
    packet_writer& little_endian(T value) {
        std::uint8_t bytes[sizeof(T)];
        store_le(bytes, value);
        m_packet.append(bytes, sizeof(T));
        return *this;
    }

    pipe_packet& m_packet;
};

using quelno::utf16_length;
using quelno::utf8_to_utf16;

// The length of the longest prefix of utf8 of at most limit bytes that does not
// end inside a character: texts are cut there, never mid-character.
std::size_t utf8_prefix_length(std::string_view utf8, std::size_t limit) noexcept;

}  // namespace quelno::win_utils
