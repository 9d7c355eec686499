// File-mode transfers: bytes land at their offsets whatever the server's pacing,
// and write or read failures end the transfer once, leaving nothing behind.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "quelno/platform/async_file.h"
#include "quelno/platform/errors.h"
#include "tests/unit/http_client/harness.h"
#include "tests/unit/http_client/test_server.h"

namespace brennamor_test {
namespace {

using quelno::platform::async_file;

class file_test : public client_test {};

TEST_F(file_test, large_body_goes_to_disk_through_both_buffers) {
    const std::string body = pattern_bytes(5 * 1048576 + 12345);
    test_server server([&](test_connection& c) {
        c.send(response("206 Partial", {"Content-Range: bytes 777-" + std::to_string(body.size() - 1) + "/" +
                                            std::to_string(body.size())},
                        std::string_view(body).substr(777)));
    });
    temp_folder folder;
    write_file(folder.path("f"), body.substr(0, 777));
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder.path("f"), error)) << error.message();
    start(server.port_text(), "/f", &file, 777);
    run();
    file.close();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ(body, read_file(folder.path("f")));
    EXPECT_EQ(body.size() - 777, record.body_bytes());
    EXPECT_EQ(0u, record.progress.front());
    EXPECT_EQ(body.size(), client.position());
    EXPECT_EQ(body.size(), client.expected_total());
}

// The same answer cut into two sends at every byte of the head and around the
// 512 KiB hand-over gives the same file.
TEST_F(file_test, answer_split_anywhere_gives_the_same_file) {
    const std::string body = pattern_bytes(600'000);
    const std::string answer = response("200 OK", {"Content-Length: 600000", "Server: test"}, body);
    const std::size_t head = answer.size() - body.size();
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 1; cut < head + 8; ++cut)
        cuts.push_back(cut);
    for (std::size_t cut = head + 524'280; cut < head + 524'300; ++cut)
        cuts.push_back(cut);
    for (const std::size_t cut : cuts) {
        record = {};
        test_server server([&](test_connection& c) {
            c.send(std::string_view(answer).substr(0, cut));
            test_connection::pause(std::chrono::milliseconds(2));
            c.send(std::string_view(answer).substr(cut));
        });
        fake_target file(io);
        start(server.port_text(), "/f", &file, 0);
        run();
        ASSERT_EQ(1, record.completions) << cut;
        ASSERT_FALSE(record.error) << cut << ": " << record.error.message();
        ASSERT_EQ(body, file.contents) << cut;
        ASSERT_EQ(body.size(), record.body_bytes()) << cut;
    }
}

// The stream reset after n bytes, for n across the head and the body: one
// completion, and the file holds exactly a prefix of the body at its offset.
TEST_F(file_test, reset_at_any_byte_ends_once_with_a_clean_prefix) {
    const std::string body = pattern_bytes(1'200'000);
    const std::string answer = response("200 OK", {"Content-Length: 1200000"}, body);
    const std::size_t head = answer.size() - body.size();
    std::vector<std::size_t> cuts{0, 1, 5, head - 1, head, head + 1, head + 524'288, head + 524'289,
                                  head + 1'048'576, answer.size() - 1};
    for (const std::size_t cut : cuts) {
        record = {};
        test_server server([&](test_connection& c) {
            c.send(std::string_view(answer).substr(0, cut));
            test_connection::pause(std::chrono::milliseconds(20));
            c.reset();
        });
        fake_target file(io);
        start(server.port_text(), "/f", &file, 0);
        run();
        ASSERT_EQ(1, record.completions) << cut;
        EXPECT_TRUE(record.error) << cut << ": a reset is not a clean end";
        EXPECT_LE(file.contents.size(), cut > head ? cut - head : 0) << cut;
        EXPECT_EQ(body.substr(0, file.contents.size()), file.contents) << cut;
    }
}

TEST_F(file_test, disk_full_is_delivered_unchanged) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 2000000"}, pattern_bytes(2'000'000)));
    });
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open("/dev/full", error)) << error.message();
    start(server.port_text(), "/f", &file, 0);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_EQ(boost::system::error_code(ENOSPC, boost::system::system_category()), record.error)
        << record.error.message();
    EXPECT_TRUE(quelno::platform::is_disk_full(record.error));
}

// Fails the n-th write for every n a transfer makes.
TEST_F(file_test, failing_any_write_ends_once_with_that_error) {
    const std::string body = pattern_bytes(3 * 1048576);
    const std::string answer = response("200 OK", {"Content-Length: " + std::to_string(body.size())}, body);
    const boost::system::error_code failure(EIO, boost::system::system_category());
    int writes_of_a_good_transfer = 0;
    {
        test_server server([&](test_connection& c) { c.send(answer); });
        fake_target file(io);
        start(server.port_text(), "/f", &file, 0);
        run();
        ASSERT_FALSE(record.error);
        writes_of_a_good_transfer = file.writes;
    }
    // 3 MiB take at least three writes of at most 1 MiB, whatever the pacing: fail the first, a middle and the last.
    ASSERT_GE(writes_of_a_good_transfer, 3);
    for (int failing = 0; failing < 3; ++failing) {
        record = {};
        test_server server([&](test_connection& c) { c.send(answer); });
        fake_target file(io);
        file.fail_write = failing;
        file.failure = failure;
        start(server.port_text(), "/f", &file, 0);
        run();
        ASSERT_EQ(1, record.completions) << failing;
        EXPECT_EQ(failure, record.error) << failing;
        EXPECT_EQ(failing + 1, file.writes) << "no write after the failure";
    }
}

TEST_F(file_test, read_error_while_a_buffer_waits_leaves_nothing_for_the_next_transfer) {
    // The first transfer: more than one buffer's worth arrives, its write is held,
    // and the connection is reset.
    const std::string first_body = pattern_bytes(900'000, 1);
    test_server first([&](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 5000000"}, first_body));
        test_connection::pause(std::chrono::milliseconds(200));
        c.reset();
    });
    fake_target held(io);
    held.hold = true;
    start(first.port_text(), "/first", &held, 0);
    io.restart();
    while (!held.holding() || client.position() < first_body.size())
        ASSERT_EQ(1u, io.run_one_for(std::chrono::seconds(10)));
    // The reset arrives while the write is outstanding: it is held back.
    ASSERT_EQ(1u, io.run_one_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, record.completions);
    held.release();
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_EQ(boost::asio::error::connection_reset, record.error) << record.error.message();

    // The next transfer on the same client writes only its own bytes at its own offset.
    record = {};
    const std::string second_body = pattern_bytes(300'000, 2);
    test_server second([&](test_connection& c) {
        c.send(response("206 Partial", {"Content-Range: bytes 4000-303999/304000"}, second_body));
    });
    fake_target file(io);
    start(second.port_text(), "/second", &file, 4000);
    run();
    ASSERT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ(std::string(4000, '\0') + second_body, file.contents);
}

TEST_F(file_test, new_transfer_started_from_a_write_failure_is_not_disturbed_by_the_old_read) {
    // A write fails while the socket still reads; the completion starts the next
    // transfer at once, and the old read's late return must not touch it.
    const std::string body = pattern_bytes(4 * 1048576);
    test_server server([&](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: " + std::to_string(body.size())}, body));
    });
    fake_target failing(io);
    failing.fail_write = 0;
    failing.failure = boost::system::error_code(EIO, boost::system::system_category());
    fake_target good(io);
    const std::string port = server.port_text();
    std::vector<boost::system::error_code> endings;
    client.get(
        "127.0.0.1", port.c_str(), "/f",
        [&](const boost::system::error_code& error, unsigned short) {
            endings.push_back(error);
            client.get("127.0.0.1", port.c_str(), "/f",
                       [&](const boost::system::error_code& next, unsigned short) { endings.push_back(next); },
                       {}, &good, 0);
        },
        {}, &failing, 0);
    run();
    ASSERT_EQ(2u, endings.size());
    EXPECT_EQ(failing.failure, endings[0]);
    EXPECT_FALSE(endings[1]) << endings[1].message();
    EXPECT_EQ(body, good.contents);
}

}  // namespace
}  // namespace brennamor_test
