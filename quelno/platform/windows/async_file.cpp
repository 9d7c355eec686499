// The download file over a CRT descriptor on a plain handle: the writer's
// thread writes at an offset given with each WriteFile, so no file position
// is shared between writes.

#include "quelno/platform/async_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

error_code system_error(DWORD code) noexcept { return error_code(static_cast<int>(code), boost::system::system_category()); }

HANDLE handle_of(int descriptor) noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)); }

}  // namespace

bool async_file::open(const std::string& path, error_code& error) {
    close();
    const std::wstring wide = windows::widen(path);
    if (wide.empty()) {
        error = system_error(ERROR_INVALID_NAME);
        return false;
    }
    // A reparse point is opened itself, never what it names, and then refused:
    // a link in the downloads folder could point anywhere. Others may read the
    // file while it downloads, never write it.
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = windows::last_error();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info) == 0) {
        error = windows::last_error();
        ::CloseHandle(file);
        return false;
    }
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link || ::GetFileType(file) != FILE_TYPE_DISK) {
        error = system_error(link ? ERROR_CANT_RESOLVE_FILENAME : ERROR_BAD_FILE_TYPE);
        ::CloseHandle(file);
        return false;
    }
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (fd_ < 0) {
        ::CloseHandle(file);
        error = system_error(ERROR_TOO_MANY_OPEN_FILES);
        return false;
    }
    error.clear();
    return true;
}

void async_file::close_descriptor() noexcept { ::_close(fd_); }

std::uint64_t async_file::size(error_code& error) const {
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(handle_of(fd_), &size) == 0) {
        error = windows::last_error();
        return 0;
    }
    error.clear();
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool async_file::set_size(std::uint64_t size, error_code& error) {
    if (size > static_cast<std::uint64_t>(MAXLONGLONG)) {
        error = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        return false;
    }
    // Sets the end without moving the descriptor's position: writes name their own.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFileInformationByHandle(handle_of(fd_), FileEndOfFileInfo, &end, sizeof end) == 0) {
        error = windows::last_error();
        return false;
    }
    error.clear();
    return true;
}

std::size_t async_file::write_some_at(std::uint64_t offset, const char* data, std::size_t size,
                                      error_code& error) const {
    // The offset in the OVERLAPPED makes a write on a plain handle positioned.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (::WriteFile(handle_of(fd_), data, piece, &written, &at) == 0) {
        error = windows::last_error();
        return 0;
    }
    if (written == 0) {
        error = system_error(ERROR_WRITE_FAULT);
        return 0;
    }
    error.clear();
    return written;
}

}  // namespace quelno::platform
