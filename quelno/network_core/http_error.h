#pragma once
// Errors of the HTTP client's own making, in a category of their own so that
// they never mix with the numbers of the platform.

#include <cstdint>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace quelno::network_core {

enum class http_error : int {
    // The status line, the status code, the headers or the size of the answer are not acceptable.
    bad_response = 9932,
};

// Which rule an answer broke when the client refused it with bad_response.
// Only the client's owner and its tests see the cause: the error reported,
// logged and sent on stays bad_response.
enum class bad_response_cause : std::uint8_t {
    none = 0,
    head_too_long,      // no blank line within the head's limit
    bad_status_line,    // not "HTTP/<version> <status>"
    unexpected_status,  // neither 200, 206 nor 416
    bad_headers,        // a header line that cannot be read, such as a malformed Content-Length
    range_mismatch,     // a 206 or 416 whose range does not continue what we hold
    body_too_long,      // a memory-mode body, announced or received, past its limit
};

const boost::system::error_category& http_category() noexcept;

inline boost::system::error_code make_error_code(http_error value) noexcept {
    return boost::system::error_code(static_cast<int>(value), http_category());
}

}  // namespace quelno::network_core

template <>
struct boost::system::is_error_code_enum<quelno::network_core::http_error> : std::true_type {};
