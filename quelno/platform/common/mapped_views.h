#pragma once
// What each backend gives the shared part of file_mapping: the system's calls
// that make and drop a view.

#include <cstddef>

namespace quelno::platform::mapped_views {

// A read-only view of the first size bytes (size > 0) of the open file;
// null with errno on failure.
const void* map_view(int descriptor, std::size_t size) noexcept;

// Drops a view that map_view made.
void unmap_view(const void* view, std::size_t size) noexcept;

}  // namespace quelno::platform::mapped_views
