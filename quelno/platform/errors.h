#pragma once
// The two error values that callers single out: a full disk (asked about, not
// retried blindly) and a cancelled operation (never reported as a failure).

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace quelno::platform {

// 112 is the disk-full value of the Windows builds; logs and resume paths may
// still carry it, and the value alone decides.
inline constexpr int windows_disk_full = 112;

inline bool is_disk_full(const boost::system::error_code& error) noexcept {
    return error.value() == ENOSPC || error.value() == windows_disk_full;
}

inline bool is_operation_aborted(const boost::system::error_code& error) noexcept {
    return error == boost::asio::error::operation_aborted;
}

}  // namespace quelno::platform
