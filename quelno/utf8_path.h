#pragma once
// Paths are UTF-8 std::strings throughout the program. std::filesystem reads a
// plain std::string in the system's narrow encoding, which on Windows is the
// ANSI code page, not UTF-8: convert through these instead.

#include <filesystem>
#include <string>
#include <string_view>

namespace quelno {

inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_string(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// With '/' between the parts on every system, as names inside packages are.
inline std::string utf8_generic_string(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace quelno
