#include "fingerprint.h"

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "quelno/debug/build_number.h"

namespace bpk {

namespace {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

bool read_at(std::FILE* file, std::uint64_t offset, void* into, std::size_t size) {
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(into, 1, size, file) == size;
}

// The file offset and size of the named section; false when there is none.
bool find_section(std::FILE* file, const char* wanted, std::uint64_t& offset, std::uint64_t& size,
                  std::string& error) {
    Elf64_Ehdr header{};
    if (!read_at(file, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum) {
        error = "not a 64-bit ELF executable";
        return false;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!read_at(file, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
        error = "cannot read the section headers";
        return false;
    }
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    // Section names are short; a huge string table is damage.
    if (names.sh_size == 0 || names.sh_size > (1u << 20)) {
        error = "damaged section name table";
        return false;
    }
    std::vector<char> text(names.sh_size + 1, '\0');
    if (!read_at(file, names.sh_offset, text.data(), names.sh_size)) {
        error = "cannot read the section names";
        return false;
    }
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= names.sh_size || std::strcmp(text.data() + section.sh_name, wanted) != 0)
            continue;
        offset = section.sh_offset;
        size = section.sh_size;
        return true;
    }
    error = std::string("no ") + wanted + " section: not an updater executable";
    return false;
}

}  // namespace

bool write_fingerprint(const std::string& executable, const std::string& text, std::string& error) {
    using quelno::debug::fingerprint_size;
    if (text.empty() || text.size() > fingerprint_size) {
        error = "the fingerprint text must have 1 to 32 characters";
        return false;
    }
    file_ptr file(std::fopen(executable.c_str(), "r+b"));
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
    unsigned char block[fingerprint_size] = {};
    std::memcpy(block, text.data(), text.size());
    for (unsigned char& byte : block)
        byte ^= quelno::debug::fingerprint_key;
    if (::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fwrite(block, 1, sizeof block, file.get()) != sizeof block || std::fflush(file.get()) != 0) {
        error = "cannot write to " + executable;
        return false;
    }
    return true;
}

}  // namespace bpk
