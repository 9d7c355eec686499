/*
 * Creates or truncates the file at path, marks it sparse, and makes it size bytes long by moving
 * the file pointer there and setting the end of file, so no data is written. It returns true only
 * when every step and the final close succeed.
 */
#include "tests/support/sparse_file.h"

#include <windows.h>
#include <winioctl.h>

#include "quelno/platform/windows/wide_text.h"

namespace test_support {

bool make_sparse_file(const std::string& path, std::uint64_t size) {
    HANDLE file = ::CreateFileW(quelno::platform::windows::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD returned = 0;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool made = ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) != 0 &&
                      ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != 0 && ::SetEndOfFile(file) != 0;
    return ::CloseHandle(file) != 0 && made;
}

}  // namespace test_support
