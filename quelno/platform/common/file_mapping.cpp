// The parts of file_mapping that are the same on every system, over the
// backend's calls in mapped_views.h.

#include "quelno/platform/file_mapping.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "quelno/platform/common/mapped_views.h"
#include "quelno/platform/file_handle.h"

namespace quelno::platform {

namespace {
// What an empty file's view points at: callers may take data() as a range start.
const std::uint8_t empty_view = 0;
}  // namespace

file_mapping::file_mapping(file_mapping&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

file_mapping& file_mapping::operator=(file_mapping&& other) noexcept {
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

bool file_mapping::map(int descriptor) noexcept {
    reset();
    file_status status;
    if (!status_of(descriptor, status))
        return false;
    if (status.kind != file_kind::file) {
        errno = EINVAL;
        return false;
    }
    if (status.size == 0) {
        m_data = &empty_view;
        return true;
    }
    if (status.size > SIZE_MAX) {
        errno = EFBIG;
        return false;
    }
    const void* view = mapped_views::map_view(descriptor, static_cast<std::size_t>(status.size));
    if (view == nullptr)
        return false;
    m_data = static_cast<const std::uint8_t*>(view);
    m_size = status.size;
    return true;
}

void file_mapping::reset() noexcept {
    if (m_data != nullptr && m_data != &empty_view)
        mapped_views::unmap_view(m_data, static_cast<std::size_t>(m_size));
    m_data = nullptr;
    m_size = 0;
}

}  // namespace quelno::platform
