/*
 * Reads the system's current local wall-clock time and returns it as a local_time, milliseconds
 * included.
 */
#include "quelno/platform/clock.h"

#include <windows.h>

namespace quelno::platform {

local_time local_time_now() noexcept {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return local_time{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace quelno::platform
