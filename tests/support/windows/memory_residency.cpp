/*
 * Counts resident pages with QueryWorkingSetEx: it asks about each page the block touches and
 * counts those the working set holds.
 */
#include "tests/support/memory_residency.h"

#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <vector>

namespace test_support {

std::size_t resident_pages(const void* block, std::size_t size) {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    const auto start = reinterpret_cast<std::uintptr_t>(block) & ~(page - 1);
    // With 4096-byte pages, a block at 0x1010 of 8192 bytes spans 0x1000 to 0x3010, which is 3
    // pages.
    const std::size_t count = (reinterpret_cast<std::uintptr_t>(block) + size - start + page - 1) / page;
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages(count);
    // Each entry names one page's start; the call fills in that entry's attributes.
    for (std::size_t i = 0; i < count; ++i)
        pages[i].VirtualAddress = reinterpret_cast<void*>(start + i * page);
    // When the query fails the caller gets SIZE_MAX, as for mincore on POSIX.
    if (!::QueryWorkingSetEx(::GetCurrentProcess(), pages.data(),
                             static_cast<DWORD>(pages.size() * sizeof(PSAPI_WORKING_SET_EX_INFORMATION))))
        return ~std::size_t{0};
    std::size_t resident = 0;
    for (const PSAPI_WORKING_SET_EX_INFORMATION& entry : pages)
        resident += entry.VirtualAttributes.Valid;
    return resident;
}

}  // namespace test_support
