#pragma once
// The wall clock in local time, to the millisecond: what log lines and report
// file names are stamped with.

namespace quelno::platform {

struct local_time {
    int year, month, day, hour, minute, second, milliseconds;
};

local_time local_time_now() noexcept;

}  // namespace quelno::platform
