/*
 * Finds a named section in a 64-bit little-endian ELF executable by reading the file header, the
 * section header table and the section name string table. It then overwrites the first
 * fingerprint_size bytes of that section with the given text. The text is zero-padded to the
 * block's full size and every byte is XORed with the fingerprint key before one in-place write, so
 * nothing else in the file moves. find_section does all the parsing and reports failures through
 * error; write_fingerprint checks the text, opens the file for update and writes the block.
 */
#include "fingerprint.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "quelno/byte_cursor.h"
#include "quelno/debug/build_number.h"
#include "quelno/platform/file_stream.h"

namespace bpk {

namespace {

// Closes the file when a file_ptr leaves scope on any return; unique_ptr skips the deleter for a
// null pointer.
struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// True only when the seek succeeds and every requested byte is read; a short read at end of file
// counts as failure.
bool read_at(std::FILE* file, std::uint64_t offset, void* into, std::size_t size) {
    return quelno::platform::seek_stream(file, offset) && std::fread(into, 1, size, file) == size;
}

// Where the fields this step reads lie in a 64-bit little-endian ELF file:
// the file header, then each section header.
namespace elf64 {
constexpr std::size_t file_header_size = 64;
// Byte 4 of the ELF identification holds the class, and the value 2 marks a 64-bit file.
constexpr std::size_t class_at = 4, class_64 = 2;
constexpr std::size_t section_headers_at = 0x28, section_header_size_at = 0x3a, section_count_at = 0x3c,
                      section_names_index_at = 0x3e;
constexpr std::size_t section_header_size = 64;
constexpr std::size_t name_at = 0, offset_at = 0x18, size_at = 0x20;
}  // namespace elf64

struct section {
    std::uint32_t name = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The file offset and size of the named section; false when there is none.
bool find_section(std::FILE* file, const char* wanted, std::uint64_t& offset, std::uint64_t& size,
                  std::string& error) {
    using quelno::load_le;
    // The buffer starts zeroed, so fields loaded from it before the read result is checked are
    // zero when the read failed, and the combined test below still rejects the file.
    std::uint8_t header[elf64::file_header_size] = {};
    const bool read = read_at(file, 0, header, sizeof header);
    const auto count = load_le<std::uint16_t>(header + elf64::section_count_at);
    const auto names_index = load_le<std::uint16_t>(header + elf64::section_names_index_at);
    // Requires the ELF magic, the 64-bit class, 64-byte section headers and a name-table index
    // below the section count. With a count of 0 the last test always fails.
    if (!read || std::memcmp(header, "\x7f" "ELF", 4) != 0 || header[elf64::class_at] != elf64::class_64 ||
        load_le<std::uint16_t>(header + elf64::section_header_size_at) != elf64::section_header_size ||
        names_index >= count) {
        error = "not a 64-bit ELF executable";
        return false;
    }
    // count is 16-bit, so the table is at most 65535 entries of 64 bytes, about 4 MiB.
    std::vector<std::uint8_t> table(std::size_t{count} * elf64::section_header_size);
    if (!read_at(file, load_le<std::uint64_t>(header + elf64::section_headers_at), table.data(), table.size())) {
        error = "cannot read the section headers";
        return false;
    }
    std::vector<section> sections(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* at = table.data() + i * elf64::section_header_size;
        sections[i] = {load_le<std::uint32_t>(at + elf64::name_at), load_le<std::uint64_t>(at + elf64::offset_at),
                       load_le<std::uint64_t>(at + elf64::size_at)};
    }
    const section& names = sections[names_index];
    // Section names are short; a huge string table is damage.
    if (names.size == 0 || names.size > (1u << 20)) {
        error = "damaged section name table";
        return false;
    }
    // One extra zero byte terminates the table, so strcmp on the last name cannot run past the
    // buffer.
    std::vector<char> text(names.size + 1, '\0');
    if (!read_at(file, names.offset, text.data(), names.size)) {
        error = "cannot read the section names";
        return false;
    }
    for (const section& entry : sections) {
        // An entry whose name offset lies outside the table is skipped; the first section with a
        // matching name wins.
        if (entry.name >= names.size || std::strcmp(text.data() + entry.name, wanted) != 0)
            continue;
        offset = entry.offset;
        size = entry.size;
        return true;
    }
    error = std::string("no ") + wanted + " section: not an updater executable";
    return false;
}

}  // namespace

bool write_fingerprint(const std::string& executable, const std::string& text, std::string& error) {
    using quelno::debug::fingerprint_size;
    // The length is counted in bytes, not characters, and must be from 1 to fingerprint_size.
    if (text.empty() || text.size() > fingerprint_size) {
        error = "the fingerprint text must have 1 to 32 characters";
        return false;
    }
    file_ptr file(quelno::platform::open_stream(executable.c_str(), "r+b"));
    if (!file) {
        error = "cannot open " + executable;
        return false;
    }
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    if (!find_section(file.get(), quelno::debug::fingerprint_section, offset, size, error))
        return false;
    if (size < fingerprint_size) {
        error = "the fingerprint section is too small";
        return false;
    }
    // The block starts zero-filled, so a shorter text such as "Build 1234" (10 bytes) leaves zero
    // bytes after it. Every byte, padding included, is then XORed with the key.
    unsigned char block[fingerprint_size] = {};
    std::memcpy(block, text.data(), text.size());
    for (unsigned char& byte : block)
        byte ^= quelno::debug::fingerprint_key;
    // fflush pushes the block to the file now so a failed write is reported here; file_ptr closes
    // the file on return.
    if (!quelno::platform::seek_stream(file.get(), offset) ||
        std::fwrite(block, 1, sizeof block, file.get()) != sizeof block || std::fflush(file.get()) != 0) {
        error = "cannot write to " + executable;
        return false;
    }
    return true;
}

}  // namespace bpk
