#pragma once
// Parsing of an HTTP/1.x answer's status line and header lines. The input is the
// head exactly as the server sent it, up to and including the blank line; it is
// outside input, so every number is range-checked and nothing is read past the
// view.

#include <cstdint>
#include <string_view>

namespace quelno::network_core {

struct http_status_line {
    // The version token begins with "HTTP/" and a status code followed by the end of the line was read.
    bool valid = false;
    // 0 when no code could be read.
    unsigned short status = 0;
    // Bytes of the head taken by the status line, its "\n" included.
    std::size_t length = 0;
};

http_status_line parse_status_line(std::string_view head) noexcept;

struct http_headers {
    std::uint64_t content_length = 0;
    bool has_content_length = false;
    // The three numbers of "Content-Range: bytes first-last/total".
    std::uint64_t range_first = 0;
    std::uint64_t range_last = 0;
    std::uint64_t range_total = 0;
    bool has_content_range = false;
    // "Content-Range: bytes */total", the form that names only the size of the resource.
    bool range_unsatisfied = false;
};

// Reads the header lines that follow the status line, up to the line that is
// only "\r" or the end of lines. Header names are matched without regard to
// case. On failure returns false, and failure names what was wrong.
bool read_headers(std::string_view lines, http_headers& headers, const char*& failure) noexcept;

}  // namespace quelno::network_core
