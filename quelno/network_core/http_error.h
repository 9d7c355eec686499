#pragma once
// Errors of the HTTP client's own making, in a category of their own so that
// they never mix with the numbers of the platform.

#include <type_traits>

#include <boost/system/error_code.hpp>

namespace quelno::network_core {

enum class http_error : int {
    // The status line, the status code, the headers or the size of the answer are not acceptable.
    bad_response = 9932,
};

const boost::system::error_category& http_category() noexcept;

inline boost::system::error_code make_error_code(http_error value) noexcept {
    return boost::system::error_code(static_cast<int>(value), http_category());
}

}  // namespace quelno::network_core

template <>
struct boost::system::is_error_code_enum<quelno::network_core::http_error> : std::true_type {};
