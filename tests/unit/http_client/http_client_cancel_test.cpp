// cancel() in every phase of a transfer ends it with exactly one
// on_complete(operation_aborted, 0).

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quelno/platform/async_file.h"
#include "quelno/platform/errors.h"
#include "tests/unit/http_client/harness.h"
#include "tests/unit/http_client/test_server.h"

namespace brennamor_test {
namespace {

using quelno::network_core::http_client_state;

// Adds one shared closing check to client_test, and every case in this file ends with it after
// run() has drained the io context.
class cancel_test : public client_test {
protected:
    // Passes only if the transfer ended through exactly one completion carrying an aborted error
    // and status 0, with the client back in idle so it can start another transfer.
    void expect_one_abort() {
        EXPECT_EQ(1, record.completions);
        EXPECT_TRUE(quelno::platform::is_operation_aborted(record.error)) << record.error.message();
        EXPECT_EQ(0, record.status);
        EXPECT_EQ(http_client_state::idle, client.state());
    }
};

// cancel() is called right after get() returns, before the io context has run at all, so the name
// resolution is still pending.
TEST_F(cancel_test, during_resolve) {
    // The completion is written out here instead of going through start(), but it fills the same
    // record fields that expect_one_abort reads.
    client.get(
        "localhost", "80", "/f",
        [this](const boost::system::error_code& error, unsigned short status) {
            ++record.completions;
            record.error = error;
            record.status = status;
        },
        {}, nullptr, 0);
    client.cancel();
    // cancel() does not finish the transfer at once: the client stays in canceling until run()
    // delivers the aborted operations.
    EXPECT_EQ(http_client_state::canceling, client.state());
    run();
    expect_one_abort();
}

// stalled_listener gives a connect that does not complete, so the 300 ms timer fires cancel()
// while the connect is still outstanding.
TEST_F(cancel_test, during_connect) {
    stalled_listener listener;
    start(listener.port_text(), "/f", nullptr, 0);
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(300));
    timer.async_wait([this](const boost::system::error_code&) { client.cancel(); });
    run();
    expect_one_abort();
}

TEST_F(cancel_test, while_waiting_for_the_head) {
    // The server accepts and never answers, so after 100 ms the client is still waiting for the
    // response head.
    test_server server([](test_connection& c) { c.wait_for_client_close(); });
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(100));
    start(server.port_text(), "/f", nullptr, 0);
    timer.async_wait([this](const boost::system::error_code&) { client.cancel(); });
    run();
    expect_one_abort();
}

TEST_F(cancel_test, during_a_body_read) {
    // Starts at -1 for "not yet known". The server thread sets it to 1 or 0, and it is atomic
    // because the test thread polls it from another thread.
    std::atomic<int> closed_by_client{-1};
    test_server server([&](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 100"}, "abc"));
        closed_by_client = c.wait_for_client_close() ? 1 : 0;
    });
    // Progress reports 0 and then 3 for the three early body bytes. Posting cancel() makes it run
    // after the callback returns, once the next read of the remaining 97 bytes has been started.
    start(server.port_text(), "/f", nullptr, 0, [this](unsigned int n) {
        // Once the early bytes are taken, the next read is outstanding.
        if (n == 3)
            boost::asio::post(io, [this] { client.cancel(); });
    });
    run();
    expect_one_abort();
    EXPECT_EQ((std::vector<unsigned int>{0, 3}), record.progress);
    // Polls for up to 500 × 10 ms = 5 s, because the server thread sees the close only some time
    // after run() returns.
    for (int i = 0; i < 500 && closed_by_client < 0; ++i)
        test_connection::pause(std::chrono::milliseconds(10));
    EXPECT_EQ(1, closed_by_client.load()) << "the client closes its socket";
}

TEST_F(cancel_test, inside_the_progress_callback) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 100"}, "abc"));
        c.wait_for_client_close();
    });
    // Cancels inside the first progress call, which reports 0. The three body bytes already sent
    // must then never be reported, so progress stays {0}.
    start(server.port_text(), "/f", nullptr, 0, [this](unsigned int) { client.cancel(); });
    run();
    expect_one_abort();
    EXPECT_EQ((std::vector<unsigned int>{0}), record.progress);
}

TEST_F(cancel_test, during_a_file_write) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 3000000"}, pattern_bytes(3'000'000)));
    });
    fake_target file(io);
    // hold keeps the first write outstanding. The state check stops later progress calls from
    // canceling again once the state is canceling.
    file.hold = true;
    start(server.port_text(), "/f", &file, 0, [&](unsigned int) {
        if (file.holding() && client.state() == http_client_state::in_progress)
            client.cancel();
    });
    run();
    expect_one_abort();
    EXPECT_EQ(1, file.writes);
    EXPECT_TRUE(file.contents.empty()) << "the held write was canceled";
}

TEST_F(cancel_test, during_a_real_file_write) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 3000000"}, pattern_bytes(3'000'000)));
    });
    temp_folder folder;
    quelno::platform::async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder.path("f"), error));
    start(server.port_text(), "/f", &file, 0, [&](unsigned int) {
        // The first buffer has just been handed to the disk.
        if (record.body_bytes() > 524'288 && client.state() == http_client_state::in_progress)
            client.cancel();
    });
    run();
    expect_one_abort();
}

// Both buffers wait for the disk and no read is running: the cancel must still end the transfer.
TEST_F(cancel_test, while_both_buffers_wait_for_the_disk) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 5000000"}, pattern_bytes(5'000'000)));
    });
    fake_target file(io);
    file.hold = true;
    start(server.port_text(), "/f", &file, 0);
    // Clears a stopped state left by earlier runs, so run_one_for below can dispatch handlers.
    io.restart();
    // Runs until nothing happens any more: both buffers wait for the disk and the socket rests.
    while (io.run_one_for(std::chrono::milliseconds(300)) != 0) {
    }
    ASSERT_TRUE(file.holding());
    // Between 2 × 512 KiB and 2 × 1 MiB received means both buffers are filled and waiting, with
    // no read left to carry the abort.
    ASSERT_GT(record.body_bytes(), 2u * 524'288);
    ASSERT_LE(record.body_bytes(), 2u * 1'048'576);
    client.cancel();
    run();
    expect_one_abort();
}

}  // namespace
}  // namespace brennamor_test
