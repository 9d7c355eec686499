// The lock is a byte range of the lock file, locked with LockFileEx: Windows
// lets go of it when the process ends.

#include "quelno/platform/folder_lock.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

folder_lock::outcome folder_lock::try_take(const std::string& folder, boost::system::error_code& error) noexcept {
    error.clear();
    // A lock this object already holds is reported as taken without opening the file again.
    if (held())
        return outcome::taken;
    const std::wstring path = windows::widen(folder + "\\" + folder_lock_name);
    // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the name is opened itself, and refused below.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = windows::last_error();
        return outcome::failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The handle is checked rather than the path, so a directory or link under the lock name fails
    // as invalid_argument before any lock is tried.
    if (::GetFileInformationByHandle(file, &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        ::CloseHandle(file);
        return outcome::failed;
    }
    OVERLAPPED whole{};
    // One byte at offset zero is locked, the zeroed OVERLAPPED giving that offset; any other
    // handle holding it, in this process or another, makes this attempt fail at once.
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole) == 0) {
        const DWORD code = ::GetLastError();
        ::CloseHandle(file);
        // These codes mean the byte is already locked, a normal outcome rather than an error.
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return outcome::held_elsewhere;
        error = boost::system::error_code(static_cast<int>(code), boost::system::system_category());
        return outcome::failed;
    }
    // The descriptor takes ownership of the handle, so closing m_file closes the handle and with
    // it releases the byte lock.
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_NOINHERIT);
    if (descriptor < 0) {
        error = boost::system::error_code(errno, boost::system::generic_category());
        ::CloseHandle(file);
        return outcome::failed;
    }
    m_file.reset(descriptor);
    return outcome::taken;
}

}  // namespace quelno::platform
