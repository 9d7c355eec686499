// The parts of file_handle that are the same on every system, over the
// backend's calls in open_files.h.

#include "quelno/platform/file_handle.h"

#include <cerrno>

#include <boost/system/error_code.hpp>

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

file_handle open_regular_for_reading(const std::string& path, file_status& status,
                                     boost::system::error_code& error) noexcept {
    file_handle file = open_files::open_without_waiting(path, error);
    if (!file.is_open())
        return {};
    if (!status_of(file.get(), status)) {
        error.assign(errno, boost::system::generic_category());
        return {};
    }
    if (status.kind != file_kind::file) {
        error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return {};
    }
    error.clear();
    return file;
}

file_handle open_regular_for_reading(const std::string& path, file_status& status) noexcept {
    boost::system::error_code error;
    file_handle file = open_regular_for_reading(path, status, error);
    if (!file.is_open()) {
        // Errors of the system's own numbers as errno; a refusal of ours as EACCES.
        const boost::system::error_condition condition = error.default_error_condition();
        errno = condition.category() == boost::system::generic_category() ? condition.value() : EACCES;
    }
    return file;
}

}  // namespace quelno::platform
