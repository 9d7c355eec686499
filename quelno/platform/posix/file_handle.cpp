/*
 * The POSIX side of opening descriptors, reading status through fstat, stat or lstat, setting file
 * times and giving read-ahead hints. status_from turns a struct stat into the portable file_status
 * that every status query here returns.
 */
#include "quelno/platform/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quelno/platform/common/open_files.h"
#include "quelno/platform/posix/confined_paths.h"

namespace quelno::platform {

namespace {

file_status status_from(const struct stat& info) noexcept {
    file_status status;
    status.kind = S_ISREG(info.st_mode)   ? file_kind::file
                  : S_ISDIR(info.st_mode) ? file_kind::directory
                  : S_ISLNK(info.st_mode) ? file_kind::link
                                          : file_kind::other;
    // A negative st_size is clamped to 0.
    status.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks give 4096
    // bytes allocated.
    status.allocated = static_cast<std::uint64_t>(info.st_blocks) * 512;
    // Keeps only the rwx bits for owner, group and others; set-id and sticky bits are dropped.
    status.permission_bits = static_cast<int>(info.st_mode & 0777);
    status.device = static_cast<std::uint64_t>(info.st_dev);
    status.accessed_seconds = info.st_atim.tv_sec;
    status.accessed_nanoseconds = info.st_atim.tv_nsec;
    status.modified_seconds = info.st_mtim.tv_sec;
    status.modified_nanoseconds = info.st_mtim.tv_nsec;
    return status;
}

}  // namespace

bool open_files::close_descriptor(int descriptor) noexcept { return ::close(descriptor) == 0; }

file_handle open_files::open_without_waiting(const std::string& path, boost::system::error_code& error) noexcept {
    // Goes through confined::open_path, so a path below a confined folder is opened under its link
    // rules. O_NONBLOCK keeps a FIFO from blocking the open.
    return file_handle(confined::open_path(path, O_RDONLY | O_NONBLOCK, 0, error));
}

file_handle open_for_reading(const std::string& path) noexcept {
    // A plain open with no link checks, unlike open_without_waiting.
    return file_handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool status_of(int descriptor, file_status& status) noexcept {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0)
        return false;
    status = status_from(info);
    return true;
}

bool status_of(const std::string& path, file_status& status, bool follow_link) noexcept {
    struct stat info {};
    if ((follow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0)
        return false;
    status = status_from(info);
    return true;
}

bool set_file_times(int descriptor, const file_status& status) noexcept {
    // futimens takes the access time first, then the modification time.
    struct timespec times[2] {};
    times[0].tv_sec = static_cast<time_t>(status.accessed_seconds);
    times[0].tv_nsec = status.accessed_nanoseconds;
    times[1].tv_sec = static_cast<time_t>(status.modified_seconds);
    times[1].tv_nsec = status.modified_nanoseconds;
    return ::futimens(descriptor, times) == 0;
}

// Offset 0 with length 0 covers the whole file. The result is ignored.
void advise_sequential_reading(int descriptor) noexcept { ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace quelno::platform
