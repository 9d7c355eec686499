/*
 * Converts between UTF-8 and UTF-16 with the Windows conversion calls, measuring the output in a
 * first call and filling it in a second. It also turns the thread's last Windows error into an
 * error code or an errno value.
 */
#include "quelno/platform/windows/wide_text.h"

#include <windows.h>

#include <cerrno>

namespace quelno::platform::windows {

std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    // With MB_ERR_INVALID_CHARS, invalid UTF-8 makes the measuring call return 0, so the result is
    // empty.
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

boost::system::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), boost::system::system_category()};
}

int last_errno() noexcept {
    const boost::system::error_condition condition = last_error().default_error_condition();
    // A Windows error without a generic equivalent is reported as EIO.
    return condition.category() == boost::system::generic_category() ? condition.value() : EIO;
}

}  // namespace quelno::platform::windows
