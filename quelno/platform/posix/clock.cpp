/*
 * Reads the wall clock once and splits it into local calendar fields with milliseconds.
 */
#include "quelno/platform/clock.h"

#include <time.h>

namespace quelno::platform {

local_time local_time_now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // tm counts years from 1900 and months from 0; nanoseconds truncate to milliseconds, so
    // 999999999 gives 999.
    return local_time{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min,        local.tm_sec,      static_cast<int>(now.tv_nsec / 1000000)};
}

}  // namespace quelno::platform
