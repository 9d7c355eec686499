/*
 * Maps a file read-only from its C runtime descriptor, unmaps the view, and reports the page size.
 * map_view goes from descriptor to handle, to section, to view, and at whichever step fails it
 * sets errno and returns null.
 */
#include "quelno/platform/file_mapping.h"

#include <io.h>
#include <windows.h>

#include <cerrno>

#include "quelno/platform/common/mapped_views.h"
#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

using windows::last_errno;

const void* mapped_views::map_view(int descriptor, std::size_t size) noexcept {
    HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    if (file == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return nullptr;
    }
    // The view keeps the section alive; the section's own handle is not needed after.
    HANDLE section = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (section == nullptr) {
        errno = last_errno();
        return nullptr;
    }
    // A size of zero maps from offset zero to the end of the file; errno is set here, before
    // CloseHandle can overwrite the last error.
    const void* view = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, size);
    if (view == nullptr)
        errno = last_errno();
    ::CloseHandle(section);
    return view;
}

void mapped_views::unmap_view(const void* view, std::size_t) noexcept { ::UnmapViewOfFile(view); }

std::size_t memory_page_size() noexcept {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwPageSize;
}

}  // namespace quelno::platform
