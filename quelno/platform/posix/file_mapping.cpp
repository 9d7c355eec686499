/*
 * Maps size bytes of a descriptor read-only and shared from offset 0, turning mmap's MAP_FAILED
 * into nullptr, and reports the system page size.
 */
#include "quelno/platform/file_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include "quelno/platform/common/mapped_views.h"

namespace quelno::platform {

const void* mapped_views::map_view(int descriptor, std::size_t size) noexcept {
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
    return view == MAP_FAILED ? nullptr : view;
}

// const is cast away only because munmap takes a void*, and its result is not checked.
void mapped_views::unmap_view(const void* view, std::size_t size) noexcept {
    ::munmap(const_cast<void*>(view), size);
}

std::size_t memory_page_size() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace quelno::platform
