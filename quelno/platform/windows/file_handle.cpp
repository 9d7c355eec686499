/*
 * Provides file descriptors and their status on Windows. Paths are widened and opened with
 * CreateFileW, and the handle is wrapped in a C runtime descriptor that child processes do not
 * inherit, so callers work with descriptors as they would on POSIX. Status for a descriptor or a
 * path is read from the handle's file information into file_status, with FILETIME values turned
 * into seconds and nanoseconds since 1970; set_file_times converts the other way. On failure,
 * errno takes the converted last Windows error.
 */
#include "quelno/platform/file_handle.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "quelno/platform/common/open_files.h"
#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

using windows::last_errno;
using windows::widen;

namespace {

// FILETIME counts 100 ns steps from 1601; the status counts from 1970.
constexpr std::int64_t seconds_from_1601_to_1970 = 11644473600;
constexpr std::int64_t steps_per_second = 10000000;

void split_time(const FILETIME& time, std::int64_t& seconds, long& nanoseconds) noexcept {
    const auto steps =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    // For example, 116444736012345678 steps gives 11644473601 − 11644473600 = 1 second, and the
    // remainder 2345678 × 100 gives 234567800 ns.
    seconds = steps / steps_per_second - seconds_from_1601_to_1970;
    nanoseconds = static_cast<long>(steps % steps_per_second) * 100;
}

FILETIME joined_time(std::int64_t seconds, long nanoseconds) noexcept {
    // Going back the other way, 1 s and 234567899 ns give 11644473601 × 10^7 + 2345678 steps;
    // anything finer than 100 ns is dropped.
    const auto steps =
        static_cast<std::uint64_t>((seconds + seconds_from_1601_to_1970) * steps_per_second + nanoseconds / 100);
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(steps);
    time.dwHighDateTime = static_cast<DWORD>(steps >> 32);
    return time;
}

// For a descriptor that is not open, this yields INVALID_HANDLE_VALUE, which every caller checks.
HANDLE handle_of(int descriptor) noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)); }

// Two queries are needed because only FileStandardInfo carries the allocated size; if either
// fails, status is left untouched.
bool status_of_handle(HANDLE handle, file_status& status) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandle(handle, &info) == 0 ||
        ::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0) {
        errno = last_errno();
        return false;
    }
    status = {};
    const DWORD attributes = info.dwFileAttributes;
    // The reparse point is tested first because a link to a folder carries the directory attribute
    // too; GetFileType separates disk files from pipes and character devices.
    status.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? file_kind::link
                  : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? file_kind::directory
                  : ::GetFileType(handle) == FILE_TYPE_DISK        ? file_kind::file
                                                                   : file_kind::other;
    status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.allocated = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
    // Windows keeps no permission bits; the read-only attribute is what the C
    // runtime's stat shows of them, for owner, group and others alike.
    status.permission_bits = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    // Folders get execute bits so that they read as searchable: 0777, or 0555 when read-only.
    if (status.kind == file_kind::directory)
        status.permission_bits |= 0111;
    // The volume serial number serves as the device number.
    status.device = info.dwVolumeSerialNumber;
    split_time(info.ftLastAccessTime, status.accessed_seconds, status.accessed_nanoseconds);
    split_time(info.ftLastWriteTime, status.modified_seconds, status.modified_nanoseconds);
    return true;
}

// A handle that only reads attributes; a folder opens too, and a link is
// opened itself unless follow_link.
HANDLE open_for_status(const std::string& path, bool follow_link) noexcept {
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        // widen gives an empty result for an empty path (ENOENT) and for one it cannot convert
        // (EINVAL).
        errno = path.empty() ? ENOENT : EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    // Backup semantics are needed to open a folder at all; without the reparse flag, CreateFileW
    // opens the link's target.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Full sharing lets a file that is open elsewhere, even for writing or deletion, still be
    // examined.
    HANDLE handle = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        errno = last_errno();
    return handle;
}

}  // namespace

bool open_files::close_descriptor(int descriptor) noexcept { return ::_close(descriptor) == 0; }

file_handle open_for_reading(const std::string& path) noexcept {
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        errno = path.empty() ? ENOENT : EINVAL;
        return {};
    }
    // Others may go on writing, renaming or deleting the file while it is read.
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = last_errno();
        return {};
    }
    // On success the descriptor owns the handle, so the handle is closed here only when wrapping
    // fails, with errno kept across CloseHandle.
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (descriptor < 0) {
        const int error = errno;
        ::CloseHandle(handle);
        errno = error;
    }
    return file_handle(descriptor);
}

// Opening never waits on Windows: a named pipe opens at once or not at all.
file_handle open_files::open_without_waiting(const std::string& path, boost::system::error_code& error) noexcept {
    file_handle file = open_for_reading(path);
    if (!file.is_open())
        error.assign(errno, boost::system::generic_category());
    return file;
}

bool status_of(int descriptor, file_status& status) noexcept {
    HANDLE handle = handle_of(descriptor);
    return handle != INVALID_HANDLE_VALUE && status_of_handle(handle, status);
}

bool status_of(const std::string& path, file_status& status, bool follow_link) noexcept {
    HANDLE handle = open_for_status(path, follow_link);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // errno is saved around CloseHandle so the caller sees the status failure, not whatever
    // closing sets.
    const bool known = status_of_handle(handle, status);
    const int error = errno;
    ::CloseHandle(handle);
    errno = error;
    return known;
}

bool set_file_times(int descriptor, const file_status& status) noexcept {
    HANDLE handle = handle_of(descriptor);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const FILETIME accessed = joined_time(status.accessed_seconds, status.accessed_nanoseconds);
    const FILETIME modified = joined_time(status.modified_seconds, status.modified_nanoseconds);
    // A null creation time leaves the file's creation time as it was.
    if (::SetFileTime(handle, nullptr, &accessed, &modified) == 0) {
        errno = last_errno();
        return false;
    }
    return true;
}

// The system's read-ahead hint is a flag given at open time, not afterwards.
void advise_sequential_reading(int) noexcept {}

}  // namespace quelno::platform
