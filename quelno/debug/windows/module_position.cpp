// Where an address lies in its PE module: the module's load address, and the
// GUID and age of its CodeView record (what names the build's symbols) as the build id.

#include <windows.h>

#include <cstring>

#include "quelno/debug/module_position.h"

namespace quelno::debug {

namespace {

// "RSDS", the GUID (16 bytes) and the age (4 bytes), then the symbol file's name.
constexpr std::size_t codeview_id_offset = 4;
constexpr std::size_t codeview_id_size = 20;

void read_codeview_id(const unsigned char* base, module_position& position) noexcept {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    if (directory.VirtualAddress == 0)
        return;
    const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + directory.VirtualAddress);
    for (std::size_t i = 0; i < directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
        const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 ||
            entry.SizeOfData < codeview_id_offset + codeview_id_size)
            continue;
        const unsigned char* record = base + entry.AddressOfRawData;
        if (std::memcmp(record, "RSDS", 4) != 0)
            continue;
        hex_text(record + codeview_id_offset, codeview_id_size, position.build_id, sizeof position.build_id);
        return;
    }
}

}  // namespace

bool find_module_position(const void* address, module_position& position) noexcept {
    HMODULE module = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(address), &module) == 0)
        return false;
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    position.bias = reinterpret_cast<std::uintptr_t>(base);
    position.build_id[0] = '\0';
    read_codeview_id(base, position);
    return true;
}

}  // namespace quelno::debug
