/*
 * Counts resident pages with mincore: the block is widened down to its first page boundary, and
 * the kernel fills one byte per page, of which only bit 0 is counted.
 */
#include "tests/support/memory_residency.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace test_support {

std::size_t resident_pages(const void* block, std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, a block at 0x1010 of 8192 bytes starts at 0x1000, giving a length of
    // 0x2010 and 3 pages.
    const auto start = reinterpret_cast<std::uintptr_t>(block) & ~(page - 1);
    const std::size_t length = reinterpret_cast<std::uintptr_t>(block) + size - start;
    std::vector<unsigned char> residency((length + page - 1) / page);
    // mincore needs a page-aligned start, hence the widening; on failure the caller gets SIZE_MAX.
    if (::mincore(reinterpret_cast<void*>(start), length, residency.data()) != 0)
        return ~std::size_t{0};
    std::size_t resident = 0;
    for (const unsigned char r : residency)
        resident += r & 1;
    return resident;
}

}  // namespace test_support
