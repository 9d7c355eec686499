#include "quelno/win_utils/packet_writer.h"

namespace quelno::win_utils {

namespace {

// Decodes one code point; advances i. Returns U+FFFD for an invalid sequence.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t first = byte(i++);
    if (first < 0x80)
        return first;
    int extra = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if ((first & 0xE0) == 0xC0) {
        extra = 1;
        value = first & 0x1Fu;
        minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        extra = 2;
        value = first & 0x0Fu;
        minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        extra = 3;
        value = first & 0x07u;
        minimum = 0x10000;
    } else {
        return 0xFFFD;
    }
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (byte(i) & 0xC0) != 0x80)
            return 0xFFFD;
        value = (value << 6) | (byte(i++) & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0xFFFD;
    return value;
}

}  // namespace

std::uint32_t utf8_to_utf16(std::string_view utf8, std::uint16_t* out, std::uint32_t capacity) noexcept {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint32_t cp = next_code_point(utf8, i);
        if (cp >= 0x10000) {
            if (capacity - count < 2)
                break;
            out[count++] = static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[count++] = static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            if (capacity - count < 1)
                break;
            out[count++] = static_cast<std::uint16_t>(cp);
        }
    }
    return count;
}

std::size_t utf16_length(std::string_view utf8) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size();)
        count += next_code_point(utf8, i) >= 0x10000 ? 2 : 1;
    return count;
}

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
    const std::uint32_t room = (pipe_packet::capacity - m_packet.size() - 2) / 2;
    const std::uint32_t count = utf8_to_utf16(utf8, units, room < max_packet_length / 2 ? room : max_packet_length / 2);
    u16(static_cast<std::uint16_t>(count));
    for (std::uint32_t i = 0; i < count; ++i)
        u16(units[i]);
    return *this;
}

}  // namespace quelno::win_utils
