// How the client judges the server's answer: request text, status, ranges, sizes
// and limits, in memory mode and into a file held in memory.

#include <gtest/gtest.h>

#include "quelno/network_core/http_error.h"
#include "tests/unit/http_client/harness.h"
#include "tests/unit/http_client/test_server.h"

namespace brennamor_test {
namespace {

using quelno::network_core::bad_response_cause;
using quelno::network_core::http_client_state;
using quelno::network_core::http_error;

// The error that ends every refusal, built once so the tests can compare against it.
const boost::system::error_code bad_response = quelno::network_core::make_error_code(http_error::bad_response);

class answer_test : public client_test {};

TEST_F(answer_test, request_without_offset_has_no_range_line_and_body_stays_in_memory) {
    test_server server([](test_connection& c) { c.send(response("200 OK", {"Content-Length: 5"}, "hello")); });
    // A null file means memory mode: the body is kept in the client, and no range is asked for.
    start(server.port_text(), "/dir/version?v=1", nullptr, 0);
    EXPECT_EQ(http_client_state::in_progress, client.state());
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    // A success reports status 0; the status is only passed along with a refusal.
    EXPECT_EQ(0, record.status);
    EXPECT_EQ("hello", client.body());
    EXPECT_EQ(5u, client.expected_total());
    EXPECT_EQ(5u, client.position());
    EXPECT_EQ(http_client_state::idle, client.state());
    // Once the headers pass, a progress report of 0 comes first, then the 5 body bytes.
    EXPECT_EQ((std::vector<unsigned int>{0, 5}), record.progress);
    ASSERT_EQ(1u, server.requests().size());
    // The request is HTTP/1.0 with Connection: close and has no Range line when the offset is 0.
    EXPECT_EQ("GET /dir/version?v=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n",
              server.requests()[0]);
}

TEST_F(answer_test, request_with_offset_carries_range_line_before_connection) {
    test_server server([](test_connection& c) {
        c.send(response("206 Partial Content", {"Content-Range: bytes 1000-1009/1010"}, "0123456789"));
    });
    fake_target file(io);
    start(server.port_text(), "/dir/file.bpk", &file, 1000);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    // "bytes=1000-" asks for everything from the offset to the end, placed between Accept and
    // Connection.
    EXPECT_EQ("GET /dir/file.bpk HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nRange: bytes=1000-\r\n"
              "Connection: close\r\n\r\n",
              server.requests().at(0));
    // The body lands at offset 1000; the bytes before it are the NUL padding fake_target adds.
    EXPECT_EQ("0123456789", file.contents.substr(1000));
    // The total, 1010, comes from the number after "/" in Content-Range.
    EXPECT_EQ(1010u, client.expected_total());
    EXPECT_EQ(1010u, client.position());
}

TEST_F(answer_test, answer_of_200_to_a_ranged_request_restarts_at_zero) {
    const std::string body = pattern_bytes(3000);
    // The server ignores the range and sends all 3000 bytes with 200, so the client writes from 0
    // over the 1000 'x' bytes already there.
    test_server server([&](test_connection& c) { c.send(response("200 OK", {"Content-Length: 3000"}, body)); });
    fake_target file(io);
    file.contents = std::string(1000, 'x');
    std::vector<std::uint64_t> positions;
    start(server.port_text(), "/f", &file, 1000, [&](unsigned int) { positions.push_back(client.position()); });
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ(body, file.contents);
    EXPECT_EQ(3000u, client.expected_total());
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(0u, positions.front()) << "position restarts from 0 once the headers are taken";
    EXPECT_EQ(3000u, client.position());
}

struct refused_case {
    const char* what;
    std::string answer;
    std::uint64_t offset;
    unsigned short status;
    bad_response_cause cause;
};

// Each answer ends the transfer with bad_response and the status beside it; the
// client names the rule the answer broke.
TEST_F(answer_test, unacceptable_answers_end_with_bad_response) {
    // The bad-status-line case that starts with "ICY" still reports its 200. Refusals for
    // bad_headers report status 0. "206 not at the offset" starts at 900 instead of 1000. "206 not
    // up to the end" stops at 1008 where 1009 is the last byte of 1010. "bytes 5-1/10" has its
    // first byte after its last.
    const refused_case cases[] = {
        {"not found", response("404 Not Found", {"Content-Length: 3"}, "abc"), 0, 404,
         bad_response_cause::unexpected_status},
        {"not HTTP", "ICY 200 OK\r\nContent-Length: 3\r\n\r\nabc", 0, 200, bad_response_cause::bad_status_line},
        {"no status line", "hello there\r\n\r\n", 0, 0, bad_response_cause::bad_status_line},
        {"redirect", response("302 Found", {"Location: /elsewhere"}, ""), 0, 302, bad_response_cause::unexpected_status},
        {"206 not at the offset", response("206 Partial", {"Content-Range: bytes 900-1009/1010"}, "x"), 1000, 206,
         bad_response_cause::range_mismatch},
        {"206 not up to the end", response("206 Partial", {"Content-Range: bytes 1000-1008/1010"}, "x"), 1000, 206,
         bad_response_cause::range_mismatch},
        {"206 without range", response("206 Partial", {"Content-Length: 10"}, "x"), 1000, 206,
         bad_response_cause::range_mismatch},
        {"206 asterisk", response("206 Partial", {"Content-Range: bytes */1010"}, "x"), 1000, 206,
         bad_response_cause::range_mismatch},
        {"416 of another size", response("416 Range Not Satisfiable", {"Content-Range: bytes */999"}, ""), 1000, 416,
         bad_response_cause::range_mismatch},
        {"416 asterisk for no total", response("416 Range Not Satisfiable", {"Content-Range: bytes */*"}, ""), 1000, 0,
         bad_response_cause::bad_headers},
        {"bad Content-Length", response("200 OK", {"Content-Length: 1x"}, "x"), 0, 0, bad_response_cause::bad_headers},
        {"bad Content-Range", response("206 Partial", {"Content-Range: bytes 5-1/10"}, "x"), 5, 0,
         bad_response_cause::bad_headers},
    };
    for (const refused_case& c : cases) {
        // The client is reused from case to case, so the record is cleared each time.
        record = {};
        test_server server([&](test_connection& connection) { connection.send(c.answer); });
        fake_target file(io);
        start(server.port_text(), "/f", &file, c.offset);
        run();
        EXPECT_EQ(1, record.completions) << c.what;
        EXPECT_EQ(bad_response, record.error) << c.what << ": " << record.error.message();
        EXPECT_EQ(c.status, record.status) << c.what;
        EXPECT_EQ(c.cause, client.refused_because()) << c.what;
        // Nothing is written at or past the offset. The min keeps substr from throwing when
        // contents is shorter than the offset, e.g. empty contents and offset 1000 give substr(0).
        EXPECT_TRUE(file.contents.substr(std::min<std::size_t>(c.offset, file.contents.size())).empty()) << c.what;
        EXPECT_TRUE(record.progress.empty()) << c.what << ": nothing is reported before the headers pass";
    }
    // Pins the error's number and message as the client's error category defines them.
    EXPECT_EQ(9932, bad_response.value());
    EXPECT_EQ("bad HTTP response", bad_response.message());
}

// At offset 1000, a 416 with no Content-Range, or with a total equal to the offset, means the file
// is already whole. The result is success, a total of 1000 and no writes.
TEST_F(answer_test, answer_of_416_means_the_file_is_complete_when_sizes_agree) {
    for (const std::string& answer : {response("416 Range Not Satisfiable", {}, ""),
                                      response("416 Range Not Satisfiable", {"Content-Range: bytes */1000"}, "")}) {
        record = {};
        test_server server([&](test_connection& c) { c.send(answer); });
        fake_target file(io);
        start(server.port_text(), "/f", &file, 1000);
        run();
        ASSERT_EQ(1, record.completions) << answer;
        EXPECT_FALSE(record.error) << answer << record.error.message();
        EXPECT_EQ(0, record.status);
        EXPECT_EQ(1000u, client.expected_total());
        EXPECT_EQ(0, file.writes);
    }
}

// In file mode, 50 of the 100 announced bytes followed by a close is a success. Position 50
// against total 100 shows the caller the shortfall.
TEST_F(answer_test, early_close_ends_a_file_transfer_successfully_with_what_arrived) {
    const std::string body = pattern_bytes(50);
    test_server server([&](test_connection& c) { c.send(response("200 OK", {"Content-Length: 100"}, body)); });
    fake_target file(io);
    start(server.port_text(), "/f", &file, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ(body, file.contents);
    EXPECT_EQ(50u, client.position());
    EXPECT_EQ(100u, client.expected_total());
}

// The same shortfall in memory mode ends with eof.
TEST_F(answer_test, early_close_of_a_memory_body_is_an_error) {
    test_server server([](test_connection& c) { c.send(response("200 OK", {"Content-Length: 100"}, "short")); });
    start(server.port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_EQ(boost::asio::error::eof, record.error) << record.error.message();
}

// With no length, the body runs until the close, and expected_total stays 0.
TEST_F(answer_test, body_without_length_ends_with_the_stream) {
    const std::string body = pattern_bytes(200'000);
    test_server server([&](test_connection& c) { c.send(response("200 OK", {}, body)); });
    start(server.port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ(body, client.body());
    EXPECT_EQ(0u, client.expected_total());
}

TEST_F(answer_test, bytes_past_the_announced_size_are_dropped_without_waiting_for_the_close) {
    // The server sends more than it announced and then keeps the connection open.
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 5"}, "helloEXTRA"));
        // The server stays open until the client closes, so a client that waited for the close
        // would hang until run's 30 s limit.
        c.wait_for_client_close();
    });
    start(server.port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ("hello", client.body());

    record = {};
    const std::string body = pattern_bytes(700'000);
    test_server ranged([&](test_connection& c) {
        // The range covers bytes 100 to 699999, 699900 bytes, and then 900000 more bytes follow
        // that must be dropped.
        c.send(response("206 Partial", {"Content-Range: bytes 100-699999/700000"}, body.substr(100)));
        c.send(pattern_bytes(900'000, 3));
        c.wait_for_client_close();
    });
    fake_target file(io);
    // The first 100 bytes are already in place, so the finished file must equal the whole body.
    file.contents = body.substr(0, 100);
    start(ranged.port_text(), "/f", &file, 100);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ(body, file.contents) << "the file never grows past the resource";
    EXPECT_EQ(700'000u, client.position());
}

// Content-Length 0 completes without a write and without waiting for the close the server
// withholds.
TEST_F(answer_test, empty_announced_body_completes_at_once) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 0"}, ""));
        c.wait_for_client_close();
    });
    fake_target file(io);
    start(server.port_text(), "/f", &file, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ(0, file.writes);
}

// The head never ends, so the client stops at max_head_size with head_too_long and status 0.
TEST_F(answer_test, endless_headers_end_with_bad_response_at_the_limit) {
    test_server server([](test_connection& c) {
        c.send("HTTP/1.1 200 OK\r\n");
        c.send_forever("X-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n");
    });
    start(server.port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_EQ(bad_response, record.error);
    EXPECT_EQ(bad_response_cause::head_too_long, client.refused_because());
    EXPECT_EQ(0, record.status);
}

TEST_F(answer_test, head_just_under_the_limit_is_accepted) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    const std::string filler = "X: " + std::string(http_client::max_head_size - head.size() - 2 - 5, 'a') + "\r\n";
    const std::string answer = head + filler + "\r\nok";
    ASSERT_EQ(http_client::max_head_size + 2, answer.size());
    test_server server([&](test_connection& c) { c.send(answer); });
    start(server.port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ("ok", client.body());
}

// A body with no length and no end is cut at the memory limit with body_too_long, and status 200
// is passed along.
TEST_F(answer_test, endless_memory_body_ends_with_bad_response_at_the_limit) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {}, ""));
        c.send_forever(pattern_bytes(65536));
    });
    start(server.port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_EQ(bad_response, record.error);
    EXPECT_EQ(bad_response_cause::body_too_long, client.refused_because());
    EXPECT_EQ(200, record.status);
    // The bytes reported may pass the limit by at most one 65536-byte piece.
    EXPECT_LE(record.body_bytes(), http_client::max_memory_body_size + 65536);
}

// A length over the memory limit is refused from the headers alone, so not even the first 0
// progress report is made.
TEST_F(answer_test, announced_memory_body_over_the_limit_is_refused_before_reading_it) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 1000000000"}, "x"));
        c.wait_for_client_close();
    });
    start(server.port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_EQ(bad_response, record.error);
    EXPECT_EQ(bad_response_cause::body_too_long, client.refused_because());
    EXPECT_TRUE(record.progress.empty());
}

// A refusal's cause is cleared by the next transfer, even when that transfer fails for another
// reason.
TEST_F(answer_test, the_cause_of_a_refusal_does_not_outlive_its_transfer) {
    test_server refusing([](test_connection& c) { c.send(response("404 Not Found", {}, "")); });
    start(refusing.port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(bad_response_cause::unexpected_status, client.refused_because());

    record = {};
    test_server closing([](test_connection& c) { c.send(response("200 OK", {"Content-Length: 100"}, "short")); });
    start(closing.port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_EQ(boost::asio::error::eof, record.error) << record.error.message();
    EXPECT_EQ(bad_response_cause::none, client.refused_because()) << "an error of another kind has no refusal cause";
}

TEST_F(answer_test, connection_refused_is_reported_as_it_came) {
    start(closed_port_text(), "/f", nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    // The connect error reaches the completion unchanged, not turned into bad_response.
    EXPECT_EQ(boost::asio::error::connection_refused, record.error) << record.error.message();
    EXPECT_EQ(0, record.status);
}

TEST_F(answer_test, host_name_is_resolved_and_each_address_tried) {
    // "localhost" may give ::1 first, where nothing listens; the IPv4 address must still be reached.
    test_server server([](test_connection& c) { c.send(response("200 OK", {}, "hi")); });
    // get is called directly so that "localhost" is the host; there is no progress hook and no
    // file.
    client.get(
        "localhost", server.port_text().c_str(), "/f",
        [this](const boost::system::error_code& error, unsigned short status) {
            ++record.completions;
            record.error = error;
            record.status = status;
        },
        {}, nullptr, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ("hi", client.body());
    // The Host line carries the name as given, not the resolved address.
    EXPECT_NE(std::string::npos, server.requests().at(0).find("\r\nHost: localhost\r\n"));
}

TEST_F(answer_test, text_that_would_break_the_request_is_refused_without_connecting) {
    test_server server([](test_connection& c) { c.send(response("200 OK", {}, "x")); });
    // A space, a CRLF that would inject a header, a path without a leading slash, and an empty
    // path.
    const char* paths[] = {"/a b", "/a\r\nX-Injected: 1", "relative", ""};
    for (const char* path : paths) {
        record = {};
        start(server.port_text(), path, nullptr, 0);
        // Even a refusal completes later, on the loop.
        EXPECT_EQ(0, record.completions) << "never completes inside get";
        run();
        EXPECT_EQ(1, record.completions);
        EXPECT_EQ(boost::asio::error::invalid_argument, record.error);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(answer_test, a_port_above_65535_is_refused_rather_than_wrapped_onto_another) {
    test_server server([](test_connection& c) { c.send(response("200 OK", {}, "x")); });
    // 65536 more than the server's port: taken modulo 65536 it would reach the server.
    const std::string wrapped = std::to_string(std::stoul(server.port_text()) + 65536);
    start(wrapped, "/f", nullptr, 0);
    run();
    EXPECT_EQ(1, record.completions);
    EXPECT_EQ(boost::asio::error::invalid_argument, record.error);
    EXPECT_TRUE(server.requests().empty());
    // Port texts up to 65535 and service names such as "http" are accepted, and leading zeros do
    // not hide a value of 65536.
    EXPECT_TRUE(quelno::network_core::usable_port_text("65535"));
    EXPECT_TRUE(quelno::network_core::usable_port_text("http"));
    EXPECT_FALSE(quelno::network_core::usable_port_text("99999"));
    EXPECT_FALSE(quelno::network_core::usable_port_text("0000065536"));
}

// A new get may be started from inside the previous completion; the server chooses its answer by
// the requested path.
TEST_F(answer_test, next_get_may_start_inside_the_completion) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {}, c.request().find("/first") != std::string::npos ? "one" : "two"));
    });
    std::string first_body;
    int second = 0;
    const std::string port = server.port_text();
    client.get(
        "127.0.0.1", port.c_str(), "/first",
        [&](const boost::system::error_code& error, unsigned short) {
            ASSERT_FALSE(error);
            // The first body is copied here, before the next get replaces it with "two".
            first_body = std::string(client.body());
            client.get("127.0.0.1", port.c_str(), "/second",
                       [&](const boost::system::error_code& next_error, unsigned short) {
                           EXPECT_FALSE(next_error);
                           ++second;
                       },
                       {}, nullptr, 0);
        },
        {}, nullptr, 0);
    run();
    EXPECT_EQ("one", first_body);
    EXPECT_EQ(1, second);
    EXPECT_EQ("two", client.body());
}

}  // namespace
}  // namespace brennamor_test
