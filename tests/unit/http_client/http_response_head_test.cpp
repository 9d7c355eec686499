// The status line and header parser, fed by the server: every number is outside input.

#include <gtest/gtest.h>

#include <string>

#include "quelno/network_core/http_response_head.h"

namespace {

using quelno::network_core::http_headers;
using quelno::network_core::parse_status_line;
using quelno::network_core::read_headers;

// One parse_status_line case: the head text, whether the line must be accepted, and the status
// expected even when the line is refused.
struct status_case {
    const char* head;
    bool valid;
    unsigned short status;
};

// The rows expect the number after the first blank to be read whatever the protocol token, so ICY,
// a misspelt prefix or a missing slash still report 200 while valid stays false. A missing code, a
// code glued to its text, a sign, or a value over 65535 (the top of unsigned short) reports 0, and
// a line without its CR LF is refused outright.
TEST(http_status_line, accepts_http_versions_and_reports_the_code_of_any_version) {
    const status_case cases[] = {
        {"HTTP/1.1 200 OK\r\n", true, 200},
        {"HTTP/1.0 206 Partial Content\r\n", true, 206},
        {"HTTP/1.1 416\r\n", true, 416},                 // no reason phrase
        {"HTTP/1.1  404   Not Found\r\n", true, 404},     // extra blanks
        {"ICY 200 OK\r\n", false, 200},                   // not HTTP, but the code is read
        {"HTTX/1.1 200 OK\r\n", false, 200},
        {"HTTP 200 OK\r\n", false, 200},                  // "HTTP" without the slash
        {"HTTP/1.1 OK\r\n", false, 0},                    // no code
        {"HTTP/1.1 200OK\r\n", false, 0},                 // code runs into the text
        {"HTTP/1.1 65535 x\r\n", true, 65535},
        {"HTTP/1.1 65536 x\r\n", false, 0},               // does not fit the status type
        {"HTTP/1.1 99999999999999999999999 x\r\n", false, 0},
        {"HTTP/1.1 -200 x\r\n", false, 0},
        {"HTTP/1.1 200 OK", false, 0},                    // no line end
        {"\r\n", false, 0},
        {"", false, 0},
    };
    for (const status_case& c : cases) {
        const auto line = parse_status_line(c.head);
        // The head text is streamed into each failure message so a failing row can be told apart.
        EXPECT_EQ(c.valid, line.valid) << c.head;
        EXPECT_EQ(c.status, line.status) << c.head;
    }
}

TEST(http_status_line, length_covers_the_line_end) {
    // "HTTP/1.1 200 OK" is 15 characters, and the CR LF brings it to 17. The length stops there,
    // leaving the header lines for read_headers.
    EXPECT_EQ(17u, parse_status_line("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n").length);
}

// Reads the headers of a head given as its lines after the status line.
struct header_result {
    bool ok;
    http_headers headers;
};

// Starts from a value-initialised result and a null failure text. A failing read is expected to
// leave a non-empty text saying what was wrong.
header_result headers_of(const std::string& lines) {
    header_result result{};
    const char* failure = nullptr;
    result.ok = read_headers(lines, result.headers, failure);
    if (!result.ok) {
        EXPECT_STRNE("", failure) << "a failure must say what was wrong";
    }
    return result;
}

// Accepted forms are: no blank or several blanks and a tab after the colon, trailing blanks, any
// letter case, the header among others, and a repeat with the same value. The largest value read
// is 2^64-1, which must come back exact.
TEST(http_headers, content_length_is_read_with_blanks_and_in_any_case) {
    for (const char* lines : {"Content-Length: 1234\r\n\r\n", "Content-Length:1234\r\n\r\n",
                              "content-length: \t1234 \r\n\r\n", "CONTENT-LENGTH: 1234\r\n\r\n",
                              "Server: x\r\nContent-Length: 1234\r\nX: y\r\n\r\n",
                              "Content-Length: 1234\r\nContent-Length: 1234\r\n\r\n"}) {
        const auto result = headers_of(lines);
        EXPECT_TRUE(result.ok) << lines;
        EXPECT_TRUE(result.headers.has_content_length) << lines;
        EXPECT_EQ(1234u, result.headers.content_length) << lines;
    }
    const auto largest = headers_of("Content-Length: 18446744073709551615\r\n\r\n");
    EXPECT_TRUE(largest.ok);
    EXPECT_EQ(18446744073709551615u, largest.headers.content_length);
}

TEST(http_headers, malformed_or_conflicting_content_length_fails) {
    // An empty value, trailing text, a sign, 2^64 (one past the largest), an inner blank and two
    // different values each fail the whole read. This is unlike the identical repeat accepted
    // above.
    for (const char* lines : {"Content-Length: \r\n\r\n", "Content-Length: 12abc\r\n\r\n",
                              "Content-Length: -1\r\n\r\n", "Content-Length: 18446744073709551616\r\n\r\n",
                              "Content-Length: 1 2\r\n\r\n", "Content-Length: 5\r\nContent-Length: 6\r\n\r\n"})
        EXPECT_FALSE(headers_of(lines).ok) << lines;
}

TEST(http_headers, content_range_gives_first_last_and_total) {
    // For bytes 1000-1999/2000 the three numbers are kept as given, with the last byte inclusive,
    // so 1000 bytes are covered out of 2000.
    const auto result = headers_of("Content-Range: bytes 1000-1999/2000\r\n\r\n");
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.headers.has_content_range);
    EXPECT_FALSE(result.headers.range_unsatisfied);
    EXPECT_EQ(1000u, result.headers.range_first);
    EXPECT_EQ(1999u, result.headers.range_last);
    EXPECT_EQ(2000u, result.headers.range_total);

    // Blanks after the colon and between the unit and range are skipped, and the header name
    // matches in any letter case.
    const auto spaced = headers_of("content-range:   bytes   7-7/8\r\n\r\n");
    ASSERT_TRUE(spaced.ok);
    EXPECT_EQ(7u, spaced.headers.range_first);
    EXPECT_EQ(8u, spaced.headers.range_total);
}

TEST(http_headers, asterisk_range_names_only_the_total) {
    const auto result = headers_of("Content-Range: bytes */5000\r\n\r\n");
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.headers.range_unsatisfied);
    EXPECT_EQ(5000u, result.headers.range_total);
}

TEST(http_headers, malformed_content_range_fails) {
    // Each row breaks one part of "bytes first-last/total": the unit, the dash, either bound,
    // their order, or the total. An asterisk is taken only in place of the range. Trailing text,
    // overflow and a second differing header fail too.
    for (const char* lines : {
             "Content-Range: 0-9/10\r\n\r\n",              // no unit
             "Content-Range: items 0-9/10\r\n\r\n",        // another unit
             "Content-Range: bytes 0-9\r\n\r\n",           // no total
             "Content-Range: bytes 09/10\r\n\r\n",         // no dash
             "Content-Range: bytes -9/10\r\n\r\n",         // no first
             "Content-Range: bytes 0-/10\r\n\r\n",         // no last
             "Content-Range: bytes 9-0/10\r\n\r\n",        // first after last
             "Content-Range: bytes 0-9/*\r\n\r\n",         // unknown total
             "Content-Range: bytes */*\r\n\r\n",
             "Content-Range: bytes 0-9/10x\r\n\r\n",       // trailing text
             "Content-Range: bytes 0-18446744073709551616/10\r\n\r\n",
             "Content-Range: bytes 0-9/10\r\nContent-Range: bytes 0-8/10\r\n\r\n",
         })
        EXPECT_FALSE(headers_of(lines).ok) << lines;
}

TEST(http_headers, blank_line_ends_the_headers_and_later_lines_are_not_read) {
    // Reading stops at the first empty line. The nonsense value after it would have failed the
    // read had it been parsed.
    const auto result = headers_of("Content-Length: 5\r\n\r\nContent-Length: nonsense\r\n");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(5u, result.headers.content_length);
}

TEST(http_headers, other_headers_and_near_misses_are_ignored) {
    // Only exact names match. A prefix, a longer name and a blank before the colon are skipped
    // rather than failing the read.
    const auto result = headers_of("X-Content-Length: 5\r\nContent-Lengthy: 6\r\nContent-Length : 7\r\n"
                                   "Content-Type: text/plain\r\n\r\n");
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.headers.has_content_length);
    EXPECT_FALSE(result.headers.has_content_range);
}

TEST(http_headers, earlier_values_never_leak_into_a_new_read) {
    // One http_headers object is read twice. The second read, of an empty head, must clear every
    // flag and number the first one set.
    http_headers headers;
    const char* failure = nullptr;
    ASSERT_TRUE(read_headers("Content-Length: 5\r\nContent-Range: bytes 0-4/5\r\n\r\n", headers, failure));
    ASSERT_TRUE(read_headers("\r\n", headers, failure));
    EXPECT_FALSE(headers.has_content_length);
    EXPECT_EQ(0u, headers.content_length);
    EXPECT_FALSE(headers.has_content_range);
    EXPECT_EQ(0u, headers.range_total);
}

}  // namespace
