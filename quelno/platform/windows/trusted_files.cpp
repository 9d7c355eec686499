#include "quelno/platform/trusted_files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

using boost::system::error_code;

namespace {

// What the handle is: a link opened itself, a folder, or a file on a disk.
bool kind_of(HANDLE handle, bool& folder, bool& regular) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) == 0)
        return false;
    const DWORD attributes = info.dwFileAttributes;
    folder = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    regular = (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
              ::GetFileType(handle) == FILE_TYPE_DISK;
    return true;
}

// Opens path with access; a link is opened itself unless follow_link.
HANDLE open_handle(const std::string& path, DWORD access, bool follow_link, error_code& error) noexcept {
    const std::wstring wide = windows::widen(path);
    if (wide.empty()) {
        error = error_code(path.empty() ? ENOENT : EINVAL, boost::system::generic_category());
        return INVALID_HANDLE_VALUE;
    }
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        error = windows::last_error();
    return handle;
}

// The handle as a descriptor of the C runtime, which the layer's handles are.
file_handle as_descriptor(HANDLE handle, error_code& error) noexcept {
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (descriptor < 0) {
        error = error_code(errno, boost::system::generic_category());
        ::CloseHandle(handle);
    }
    return file_handle(descriptor);
}

// Opens path and keeps it when it is of the kind asked for: a folder, or a
// regular file (anything else is refused as no regular file).
file_handle open_of_kind(const std::string& path, DWORD access, bool want_folder, trust_verdict& verdict,
                         error_code& error) noexcept {
    verdict = {};
    error.clear();
    HANDLE handle = open_handle(path, access, want_folder, error);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    bool folder = false;
    bool regular = false;
    if (!kind_of(handle, folder, regular)) {
        error = windows::last_error();
        ::CloseHandle(handle);
        return {};
    }
    if (want_folder ? !folder : !regular) {
        if (want_folder)
            error = error_code(ENOTDIR, boost::system::generic_category());
        else
            verdict.refusal = trust_refusal::not_a_regular_file;
        ::CloseHandle(handle);
        return {};
    }
    return as_descriptor(handle, error);
}

}  // namespace

// Windows keeps owners and rights in access lists, not in owner and mode bits:
// these check what they can alone, the kind of what they open.
file_handle open_trusted_folder(const std::string& path, trust_verdict& verdict, error_code& error) noexcept {
    return open_of_kind(path, FILE_READ_ATTRIBUTES, true, verdict, error);
}

file_handle open_trusted_file(const std::string& path, trust_verdict& verdict, error_code& error) noexcept {
    return open_of_kind(path, GENERIC_READ, false, verdict, error);
}

}  // namespace quelno::platform
