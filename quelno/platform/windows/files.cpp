/*
 * Gives the platform its Windows file operations on UTF-8 paths: space, size and kind queries,
 * whole-file reads and rewrites, deletion, folder creation, and the user's documents folder and
 * name. Reads and writes go through open_regular, which yields a CRT descriptor only for a regular
 * disk file, and the descriptor then feeds read_fully or write_fully. Errors come back in an
 * error_code that is cleared on success.
 */
#include "quelno/platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <windows.h>

#include <cerrno>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

using windows::last_error;
using windows::narrow;
using windows::widen;

namespace {

boost::system::error_code invalid_argument() {
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
}

bool attributes_of(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) noexcept {
    const std::wstring wide = widen(path);
    return !wide.empty() && ::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) != 0;
}

// A reparse point counts as not regular even when it is a file, so a link to a file is refused
// too.
bool is_regular(const WIN32_FILE_ATTRIBUTE_DATA& data) noexcept {
    return (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// A CRT descriptor over a handle opened without following a reparse point,
// and only when it is a regular file.
int open_regular(const std::string& path, DWORD access, DWORD disposition, boost::system::error_code& ec) noexcept {
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        ec = invalid_argument();
        return -1;
    }
    HANDLE handle = ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return -1;
    }
    // The open handle is checked, not the path: a directory, a link opened as itself, or a pipe or
    // console (not FILE_TYPE_DISK) is closed and reported as an invalid argument.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        ::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        ec = invalid_argument();
        return -1;
    }
    const int flags = (access & GENERIC_WRITE) != 0 ? _O_WRONLY : _O_RDONLY;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
    // A failed _open_osfhandle leaves the handle unowned, so it is closed here.
    if (fd < 0) {
        ::CloseHandle(handle);
        ec = boost::system::error_code(errno, boost::system::generic_category());
        return -1;
    }
    ec.clear();
    return fd;
}

}  // namespace

// Counts the bytes available to the calling user, which quotas can make fewer than the volume's
// free bytes; 0 with an error on failure.
std::uint64_t free_space(const std::string& path, boost::system::error_code& ec) noexcept {
    const std::wstring wide = widen(path);
    ULARGE_INTEGER available{};
    if (wide.empty() || ::GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr) == 0) {
        ec = wide.empty() ? invalid_argument() : last_error();
        return 0;
    }
    ec.clear();
    return available.QuadPart;
}

bool read_file_start(const std::string& path, void* out, std::size_t size, boost::system::error_code& ec) noexcept {
    const int fd = open_regular(path, GENERIC_READ, OPEN_EXISTING, ec);
    if (fd < 0)
        return false;
    ::SetLastError(ERROR_SUCCESS);
    const bool whole = read_fully(fd, out, size);
    if (!whole)
        ec = ::GetLastError() == ERROR_SUCCESS ? boost::system::errc::make_error_code(boost::system::errc::io_error)
                                               : last_error();
    ::_close(fd);
    return whole;
}

int open_for_writing(const std::string& path, boost::system::error_code& ec) noexcept {
    // OPEN_ALWAYS then truncate, so that a directory or link in the way is refused
    // before anything is cut.
    const int fd = open_regular(path, GENERIC_WRITE, OPEN_ALWAYS, ec);
    // Emptying after the checks means an existing file is cut only once it is known to be a
    // regular file; a newly created one is already empty.
    if (fd >= 0 && ::_chsize_s(fd, 0) != 0) {
        ec = boost::system::error_code(errno, boost::system::generic_category());
        ::_close(fd);
        return -1;
    }
    return fd;
}

bool replace_file_contents(const std::string& path, const void* data, std::size_t size,
                           boost::system::error_code& ec) noexcept {
    const int fd = open_for_writing(path, ec);
    if (fd < 0)
        return false;
    const bool whole = write_fully(fd, data, size);
    if (!whole)
        ec = last_error();
    // A failing close turns a full write into a failure with the close's errno; after a failed
    // write the write's error is kept instead.
    if (::_close(fd) != 0 && whole) {
        ec = boost::system::error_code(errno, boost::system::generic_category());
        return false;
    }
    return whole;
}

std::uint64_t regular_file_size(const std::string& path, boost::system::error_code& ec) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!attributes_of(path, data)) {
        ec = last_error();
        return 0;
    }
    if (!is_regular(data)) {
        ec = invalid_argument();
        return 0;
    }
    ec.clear();
    // Joins the two 32-bit halves: high 1 and low 16 give 4294967312.
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool remove_file(const std::string& path, boost::system::error_code& ec) noexcept {
    const std::wstring wide = widen(path);
    if (wide.empty() || ::DeleteFileW(wide.c_str()) == 0) {
        ec = wide.empty() ? invalid_argument() : last_error();
        return false;
    }
    ec.clear();
    return true;
}

bool is_symbolic_link(const std::string& path) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return attributes_of(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

path_kind query_path(const std::string& path) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (path.empty() || !attributes_of(path, data))
        return path_kind::missing;
    // Anything without the directory attribute, devices included, counts as a file; a directory
    // link carries the directory attribute and so counts as a directory.
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? path_kind::directory : path_kind::file;
}

bool create_folders(const std::string& path, bool* created) noexcept {
    if (created != nullptr)
        *created = false;
    if (path.empty())
        return false;
    // Each prefix up to a separator, then the whole path, is made in turn: for C:\a\b the loop
    // tries C:\a, then C:\a\b, never the drive itself.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/' && path[i] != '\\')
            continue;
        // "C:" alone is a drive, not a folder to make.
        if (i == 2 && path[1] == ':')
            continue;
        const std::wstring part = widen(path.substr(0, i));
        if (part.empty())
            return false;
        if (::CreateDirectoryW(part.c_str(), nullptr) != 0) {
            if (created != nullptr)
                *created = true;
        } else if (const DWORD error = ::GetLastError(); error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) {
            // Access denied is what a drive root answers; the final check below decides.
            return false;
        }
    }
    // Levels that already existed or were denied are passed over, so success rests only on the
    // path being a directory at the end.
    return query_path(path) == path_kind::directory;
}

std::string documents_folder() {
    PWSTR folder = nullptr;
    std::string result;
    // The pointer is freed whether or not the call succeeded; freeing null does nothing.
    if (::SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DEFAULT, nullptr, &folder) == S_OK)
        result = narrow(folder);
    ::CoTaskMemFree(folder);
    return result;
}

std::string user_name() {
    wchar_t name[257];
    DWORD size = sizeof name / sizeof name[0];
    // On success size counts the terminating null, so the name is size - 1 characters long.
    if (::GetUserNameW(name, &size) == 0 || size == 0)
        return {};
    return narrow(std::wstring_view(name, size - 1));
}

}  // namespace quelno::platform
