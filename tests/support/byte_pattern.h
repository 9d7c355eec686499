#pragma once
// Bytes that repeat only over long stretches, so that a piece read from the
// wrong offset does not match by chance.

#include <cstddef>
#include <string>

namespace test_support {

inline std::string byte_pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

}  // namespace test_support
