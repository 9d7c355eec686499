// The parts of file_handle that are the same on every system, over the
// backend's calls in open_files.h.

#include "quelno/platform/file_handle.h"

#include <cerrno>

#include "quelno/platform/common/open_files.h"

namespace quelno::platform {

void file_handle::reset(int descriptor) noexcept {
    if (m_descriptor >= 0 && m_descriptor != descriptor)
        open_files::close_descriptor(m_descriptor);
    m_descriptor = descriptor;
}

bool file_handle::close() noexcept {
    const int descriptor = release();
    return descriptor < 0 || open_files::close_descriptor(descriptor);
}

file_handle open_regular_for_reading(const std::string& path, file_status& status) noexcept {
    file_handle file = open_files::open_without_waiting(path);
    if (!file.is_open() || !status_of(file.get(), status))
        return {};
    if (status.kind != file_kind::file) {
        errno = EINVAL;
        return {};
    }
    return file;
}

}  // namespace quelno::platform
