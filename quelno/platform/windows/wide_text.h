#pragma once
// UTF-8 at the platform interface, UTF-16 for the Windows calls behind it.

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace quelno::platform::windows {

// Empty when text is not valid UTF-8 (a name we could not have meant).
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// GetLastError() as an error code of the system category.
boost::system::error_code last_error() noexcept;

// GetLastError() as the errno value it stands for (EIO when none fits), for
// the functions of this layer that report through errno.
int last_errno() noexcept;

}  // namespace quelno::platform::windows
