#pragma once
// Where an address of the running process lies in its module file: the load
// bias and the file's build id. What a stack line carries so that it can be
// named later against the unstripped binary.

#include <cstddef>
#include <cstdint>

namespace quelno::debug {

// Build ids are 20 bytes (SHA-1) from the usual linkers; room for longer ones.
inline constexpr std::size_t max_build_id_bytes = 64;

struct module_position {
    std::uint64_t bias = 0;
    char build_id[2 * max_build_id_bytes + 1] = "";  // hex, empty when the module has none
};

// The loaded module holding address. Reads only the program headers and the
// notes mapped with the module: no heap, no files, so a crashed process may call it.
bool find_module_position(const void* address, module_position& position) noexcept;

// The GNU build id among ELF notes (size bytes at notes); its length, 0 when
// there is none. Stops at the first note that would run past the end.
std::size_t build_id_from_notes(const unsigned char* notes, std::size_t size, unsigned char* id,
                                std::size_t capacity) noexcept;

// Lower-case hex of count bytes; cut to the destination.
void hex_text(const unsigned char* bytes, std::size_t count, char* destination, std::size_t size) noexcept;

}  // namespace quelno::debug
