/*
 * Asks the kernel to back the whole 2 MiB-aligned pages inside a buffer with transparent huge
 * pages, where MADV_HUGEPAGE is defined.
 */
#include "quelno/platform/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quelno::platform {

void advise_large_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    // The start is rounded up and the end rounded down to 2 MiB. For example, start 0x100000 with
    // size 0x500000 gives 0x200000 to 0x600000, which is two large pages. A buffer that covers no
    // whole large page is left alone.
    const std::uintptr_t first = (start + large_page - 1) & ~(large_page - 1);
    const std::uintptr_t end = (start + size) & ~(large_page - 1);
    // A refusal (no transparent huge pages here) leaves the small pages.
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace quelno::platform
