// Where an address lies in its ELF module: the loaded modules' program headers and notes.

#include "quelno/debug/module_position.h"

#include <elf.h>
#include <link.h>

#include <cstring>

namespace quelno::debug {

namespace {

// The callback's in/out record: the wanted address goes in, and found and the fields of *position
// come back.
struct search {
    std::uintptr_t address;
    module_position* position;
    bool found;
};

int visit_module(dl_phdr_info* info, std::size_t, void* data) {
    auto& wanted = *static_cast<search*>(data);
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !holds; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
        // Only loadable segments count. Subtracting before comparing keeps start + p_memsz from
        // overflowing: with start 0x1000 and p_memsz 0x200, 0x11ff is held and 0x1200 is not.
        holds = header.p_type == PT_LOAD && wanted.address >= start && wanted.address - start < header.p_memsz;
    }
    // Zero lets dl_iterate_phdr go on to the next module; the 1 returned below stops the walk at
    // the first module that holds the address.
    if (!holds)
        return 0;
    wanted.found = true;
    wanted.position->bias = info->dlpi_addr;
    // Cleared first, so a module without a build id note reports an empty text.
    wanted.position->build_id[0] = '\0';
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE)
            continue;
        unsigned char id[max_build_id_bytes];
        const std::size_t length =
            build_id_from_notes(reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr),
                                header.p_memsz, id, sizeof id);
        // The first note segment that yields an id wins, and the rest are not read.
        if (length > 0) {
            hex_text(id, length, wanted.position->build_id, sizeof wanted.position->build_id);
            break;
        }
    }
    return 1;
}

}  // namespace

bool find_module_position(const void* address, module_position& position) noexcept {
    search wanted{reinterpret_cast<std::uintptr_t>(address), &position, false};
    ::dl_iterate_phdr(visit_module, &wanted);
    return wanted.found;
}

std::size_t build_id_from_notes(const unsigned char* notes, std::size_t size, unsigned char* id,
                                std::size_t capacity) noexcept {
    for (std::size_t at = 0; size - at >= sizeof(Elf64_Nhdr);) {
        Elf64_Nhdr note;
        std::memcpy(&note, notes + at, sizeof note);
        // Each note is a header, then a name and a description, each padded to 4 bytes. With
        // n_namesz 4 ("GNU" and its terminator) and n_descsz 20, the sizes are 4 and 20, so the
        // next note starts 12 + 4 + 20 = 36 bytes on.
        const std::size_t name_size = (std::size_t{note.n_namesz} + 3u) & ~std::size_t{3};
        const std::size_t description_size = (std::size_t{note.n_descsz} + 3u) & ~std::size_t{3};
        const std::size_t left = size - at - sizeof note;
        // The name is checked against what is left, then the description against the remainder. A
        // truncated or corrupt note ends the walk without reading past size, and the second
        // subtraction cannot wrap.
        if (name_size > left || description_size > left - name_size)
            break;
        const unsigned char* name = notes + at + sizeof note;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
            // An id longer than capacity is cut to capacity bytes. A return of 0 means no GNU
            // build id note was found.
            const std::size_t length = note.n_descsz < capacity ? note.n_descsz : capacity;
            std::memcpy(id, name + name_size, length);
            return length;
        }
        at += sizeof note + name_size + description_size;
    }
    return 0;
}

}  // namespace quelno::debug
