/*
 * Reads an answer's status line and header lines straight from the bytes received, with small
 * helpers that consume a string_view from its front. parse_status_line looks only at the text up
 * to the first "\n" and reports how many bytes it took, so the caller can pass the rest to
 * read_headers. read_headers walks the remaining lines and fills http_headers from Content-Length
 * and Content-Range only; every other header is skipped. Numbers go through take_decimal, which
 * refuses any value past the uint64_t range instead of wrapping.
 */
#include "quelno/network_core/http_response_head.h"

#include <limits>

namespace quelno::network_core {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view& text) noexcept {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive prefix test; on a match the prefix is removed.
bool take_prefix(std::string_view& text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Takes one or more decimal digits; false when there is none or the value does not fit.
bool take_decimal(std::string_view& text, std::uint64_t& value) noexcept {
    // Before each digit the check keeps value * 10 + digit within max: with value
    // 1844674407370955161, digit 5 passes and digit 6 is refused.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::size_t digits = 0;
    value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
        ++digits;
    }
    text.remove_prefix(digits);
    return digits != 0;
}

// Nothing but blanks (and the "\r" of the line end) may follow a value.
bool only_blanks_left(std::string_view text) noexcept {
    // Lines come split at "\n" only, so a value's "\r" is still attached and is dropped here.
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    skip_blanks(text);
    return text.empty();
}

bool parse_content_length(std::string_view value, http_headers& headers, const char*& failure) noexcept {
    std::uint64_t length = 0;
    skip_blanks(value);
    if (!take_decimal(value, length) || !only_blanks_left(value)) {
        failure = "malformed Content-Length";
        return false;
    }
    // A repeated Content-Length is accepted only when it carries the same number; a different one
    // fails the whole head.
    if (headers.has_content_length && headers.content_length != length) {
        failure = "conflicting Content-Length headers";
        return false;
    }
    headers.content_length = length;
    headers.has_content_length = true;
    return true;
}

bool parse_content_range(std::string_view value, http_headers& headers, const char*& failure) noexcept {
    failure = "malformed Content-Range";
    skip_blanks(value);
    if (!take_prefix(value, "bytes"))
        return false;
    skip_blanks(value);
    // Fields are parsed into a scratch copy, so a malformed or conflicting value leaves headers
    // untouched.
    http_headers parsed;
    // The "*" form sets no first or last byte, so both stay 0.
    if (take_prefix(value, "*")) {
        parsed.range_unsatisfied = true;
    } else {
        // "bytes 100-199/1000" gives first 100, last 199 and total 1000; a first above the last is
        // refused.
        if (!take_decimal(value, parsed.range_first) || !take_prefix(value, "-") ||
            !take_decimal(value, parsed.range_last))
            return false;
        if (parsed.range_first > parsed.range_last)
            return false;
    }
    if (!take_prefix(value, "/") || !take_decimal(value, parsed.range_total) || !only_blanks_left(value))
        return false;
    // A repeated Content-Range must match the earlier one in all four fields.
    if (headers.has_content_range &&
        (headers.range_unsatisfied != parsed.range_unsatisfied || headers.range_first != parsed.range_first ||
         headers.range_last != parsed.range_last || headers.range_total != parsed.range_total)) {
        failure = "conflicting Content-Range headers";
        return false;
    }
    headers.range_first = parsed.range_first;
    headers.range_last = parsed.range_last;
    headers.range_total = parsed.range_total;
    headers.range_unsatisfied = parsed.range_unsatisfied;
    headers.has_content_range = true;
    return true;
}

}  // namespace

http_status_line parse_status_line(std::string_view head) noexcept {
    http_status_line result;
    const std::size_t end = head.find('\n');
    // Without a "\n" the head is not complete: the result is returned as default-constructed, with
    // valid false and status and length 0.
    if (end == std::string_view::npos)
        return result;
    std::string_view line = head.substr(0, end);
    skip_blanks(line);
    std::size_t token = 0;
    while (token < line.size() && !is_blank(line[token]) && line[token] != '\r')
        ++token;
    const std::string_view version = line.substr(0, token);
    line.remove_prefix(token);
    skip_blanks(line);

    std::uint64_t status = 0;
    // A code above 65535, such as 70000, cannot be stored in status and makes the line unreadable.
    if (!take_decimal(line, status) || status > std::numeric_limits<unsigned short>::max())
        return result;
    // "HTTP/1.1 200OK" is not a status line: blanks or the line end must follow the code.
    if (!line.empty() && !is_blank(line.front()) && line.front() != '\r')
        return result;
    result.status = static_cast<unsigned short>(status);
    // "HTTP/1.0 200 OK\r\n" has its "\n" at index 16, giving length 17 and status 200.
    result.length = end + 1;
    // Status and length are filled in even when the version token is wrong; only valid tells the
    // two apart.
    result.valid = version.substr(0, 5) == "HTTP/";
    return result;
}

bool read_headers(std::string_view lines, http_headers& headers, const char*& failure) noexcept {
    headers = http_headers{};
    failure = "";
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        // When no "\n" remains, the rest of the text is taken as the last line.
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        if (line == "\r")
            return true;
        // The colon is part of the name match, so a blank before it makes the line an unknown
        // header that is skipped.
        if (take_prefix(line, "Content-Length:")) {
            if (!parse_content_length(line, headers, failure))
                return false;
        } else if (take_prefix(line, "Content-Range:")) {
            if (!parse_content_range(line, headers, failure))
                return false;
        }
    }
    return true;
}

}  // namespace quelno::network_core
