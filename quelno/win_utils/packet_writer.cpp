/*
 * Appends launcher message fields to a pipe_packet through its bounded buffer, each method
 * encoding one field and returning the writer so calls chain. Integers go out little-endian
 * through the header's template, flags as one byte, narrow strings as a u8 count then at most 255
 * bytes cut on a character boundary, and wide strings as a u16 count then UTF-16 units limited to
 * the room left in the packet.
 */
#include "quelno/win_utils/packet_writer.h"

namespace quelno::win_utils {

packet_writer& packet_writer::u8(std::uint8_t value) {
    m_packet.append(&value, 1);
    return *this;
}

packet_writer& packet_writer::u16(std::uint16_t value) { return little_endian(value); }

packet_writer& packet_writer::u32(std::uint32_t value) { return little_endian(value); }

packet_writer& packet_writer::u64(std::uint64_t value) { return little_endian(value); }

packet_writer& packet_writer::flag(bool value) { return u8(value ? 0xFF : 0x00); }

std::size_t utf8_prefix_length(std::string_view utf8, std::size_t limit) noexcept {
    if (utf8.size() <= limit)
        return utf8.size();
    // utf8[cut] is the first byte past the prefix: for "ab€" (61 62 E2 82 AC) and limit 3, utf8[3]
    // is 0x82, a continuation byte, so cut backs up to 2, where 0xE2 starts a character, giving
    // "ab".
    std::size_t cut = limit;
    // Back over the continuation bytes of the character the limit falls into.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

packet_writer& packet_writer::narrow_string(std::string_view text) {
    const std::size_t count = utf8_prefix_length(text, 255);
    u8(static_cast<std::uint8_t>(count));
    m_packet.append(text.data(), static_cast<std::uint32_t>(count));
    return *this;
}

packet_writer& packet_writer::wide_string(std::string_view utf8) {
    // Never more than what is left of the packet after the count.
    std::uint16_t units[max_packet_length / 2];
    // The 2 bytes for the count are reserved before halving: at packet size 100 this is (4096 -
    // 100 - 2) / 2 = 1997 units.
    const std::uint32_t room = (pipe_packet::capacity - m_packet.size() - 2) / 2;
    // Capped at the array's 2047 units; utf8_to_utf16 stops before a surrogate pair that would not
    // fit whole.
    const std::uint32_t count = utf8_to_utf16(utf8, units, room < max_packet_length / 2 ? room : max_packet_length / 2);
    u16(static_cast<std::uint16_t>(count));
    for (std::uint32_t i = 0; i < count; ++i)
        u16(units[i]);
    return *this;
}

}  // namespace quelno::win_utils
