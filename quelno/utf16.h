#pragma once
// UTF-8 to UTF-16, the one decoder of the project: the pipe's wide strings and
// the crash dump's names are both made with it. Header-only, without the heap
// and without locks, so that the crash path can use it too.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelno {

namespace utf16_detail {

inline constexpr std::uint32_t replacement_character = 0xFFFD;

// Decodes one code point and advances i; an invalid sequence is U+FFFD.
inline std::uint32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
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
        return replacement_character;
    }
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (byte(i) & 0xC0) != 0x80)
            return replacement_character;
        value = (value << 6) | (byte(i++) & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return replacement_character;
    return value;
}

}  // namespace utf16_detail

// UTF-8 to UTF-16 code units into out (at most capacity units, a character
// never cut in half); returns the count. Invalid sequences become U+FFFD.
inline std::uint32_t utf8_to_utf16(std::string_view utf8, std::uint16_t* out, std::uint32_t capacity) noexcept {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint32_t cp = utf16_detail::next_code_point(utf8, i);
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

// The number of UTF-16 code units that the UTF-8 text becomes.
inline std::size_t utf16_length(std::string_view utf8) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size();)
        count += utf16_detail::next_code_point(utf8, i) >= 0x10000 ? 2 : 1;
    return count;
}

}  // namespace quelno
