// Hex text of build ids, whichever module format they came from.

#include "quelno/debug/module_position.h"

namespace quelno::debug {

void hex_text(const unsigned char* bytes, std::size_t count, char* destination, std::size_t size) noexcept {
    static const char digits[] = "0123456789abcdef";
    if (size == 0)
        return;
    std::size_t used = 0;
    for (std::size_t i = 0; i < count && used + 2 < size; ++i) {
        destination[used++] = digits[bytes[i] >> 4];
        destination[used++] = digits[bytes[i] & 0xF];
    }
    destination[used] = '\0';
}

}  // namespace quelno::debug
