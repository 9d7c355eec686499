#include "quelno/platform/async_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace quelno::platform {

namespace {

static_assert(std::is_same_v<off_t, std::int64_t>, "the shared writer assumes 64-bit file offsets");

boost::system::error_code last_error() noexcept {
    return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace

bool async_file::open(const std::string& path, boost::system::error_code& error) {
    close();
    // A link in the downloads folder could point anywhere: it is refused (ELOOP),
    // not followed. O_NONBLOCK keeps a FIFO put there from holding the open
    // (it fails at once without a reader); on a file it changes nothing.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd_ < 0) {
        error = last_error();
        return false;
    }

    error.clear();
    return true;
}

void async_file::close_descriptor() noexcept { ::close(fd_); }

std::uint64_t async_file::size(boost::system::error_code& error) const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        error = last_error();
        return 0;
    }
    error.clear();
    return static_cast<std::uint64_t>(info.st_size);
}

bool async_file::set_size(std::uint64_t size, boost::system::error_code& error) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        error = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        return false;
    }
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        error = last_error();
        return false;
    }
    error.clear();
    return true;
}

std::size_t async_file::write_some_at(std::uint64_t offset, const char* data, std::size_t size,
                                      boost::system::error_code& error) const {
    for (;;) {
        const ssize_t result = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
        if (result < 0) {
            if (errno == EINTR)
                continue;
            error = last_error();
            return 0;
        }
        if (result == 0) {
            // A regular file never takes nothing; treat it as the device refusing.
            error = boost::system::errc::make_error_code(boost::system::errc::io_error);
            return 0;
        }
        error.clear();
        return static_cast<std::size_t>(result);
    }
}

}  // namespace quelno::platform
