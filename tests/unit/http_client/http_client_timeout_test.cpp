// A server that falls silent ends the transfer with timed_out, once, through the
// normal completion; a slow but living server does not. Memory answers are
// bounded before and while they are read.

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include <boost/asio/error.hpp>

#include "tests/unit/http_client/harness.h"
#include "tests/unit/http_client/test_server.h"

// The largest block requested while counting: a growing answer shows here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Set only around the transfer being measured, so allocations made by the fixture and gtest are
// left out of g_largest.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Replaces the global operator new for the whole test binary so every allocation can be measured.
// A zero-size request becomes 1 so that malloc does not return null and trigger the abort.
void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed) && size > g_largest.load(std::memory_order_relaxed))
        g_largest.store(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    std::abort();
}
// Both deletes must use free to match the malloc above, including the sized form that C++14 code
// may call.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brennamor_test {
namespace {

using quelno::network_core::http_client_state;
using quelno::network_core::http_phase;

class timeout_test : public client_test {
protected:
    // Gives the client a 1 s inactivity limit and starts the clock that expect_one_time_out
    // measures against.
    void SetUp() override {
        client.set_inactivity_timeout(std::chrono::seconds(1));
        started = std::chrono::steady_clock::now();
    }
    // One time-out, a second of silence after the start (a loaded machine may add some).
    void expect_one_time_out() {
        const auto took = std::chrono::steady_clock::now() - started;
        // The lower bound shows the limit was not cut short. The 3 s upper bound leaves room for a
        // slow machine but still catches a timer that never fired.
        EXPECT_GE(took, std::chrono::seconds(1));
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(1, record.completions);
        EXPECT_EQ(record.error, boost::asio::error::timed_out) << record.error.message();
        EXPECT_EQ(http_client_state::idle, client.state());
        EXPECT_EQ(http_phase::idle, client.phase());
    }

    std::chrono::steady_clock::time_point started;
};

TEST_F(timeout_test, a_silent_server_before_the_head_times_out) {
    // The server accepts and stays silent, so no byte ever arrives to restart the inactivity
    // timer.
    test_server server([](test_connection& c) { c.wait_for_client_close(); });
    start(server.port_text(), "/version", nullptr, 0);
    run();
    expect_one_time_out();
}

TEST_F(timeout_test, a_connect_that_never_completes_times_out) {
    stalled_listener listener;
    start(listener.port_text(), "/f", nullptr, 0);
    run();
    expect_one_time_out();
}

TEST_F(timeout_test, a_body_that_stalls_times_out_with_its_bytes_on_disk) {
    // Only 1000 of the announced 3000 bytes are sent. Those bytes must already be written to the
    // target and counted in position() when the time-out ends the transfer.
    const std::string body = pattern_bytes(3000);
    test_server server([&](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 3000"}, body.substr(0, 1000)));
        c.wait_for_client_close();
    });
    fake_target file(io);
    start(server.port_text(), "/f.bpk", &file, 0);
    run();
    expect_one_time_out();
    EXPECT_EQ(file.contents, body.substr(0, 1000));
    EXPECT_EQ(client.position(), 1000u);
}

TEST_F(timeout_test, the_owners_cancel_during_a_time_out_is_reported_as_a_cancel) {
    test_server server([](test_connection& c) {
        c.send(response("200 OK", {"Content-Length: 3000000"}, pattern_bytes(600000)));
        c.wait_for_client_close();
    });
    // The first write is held: the time-out's cancellation cannot end before it.
    fake_target file(io);
    file.hold = true;
    start(server.port_text(), "/f.bpk", &file, 0);
    // The time-out has begun its own cancellation, but it cannot finish while the held write is
    // outstanding. This opens the window for the owner's cancel().
    while (client.state() != http_client_state::canceling)
        io.run_one_for(std::chrono::milliseconds(100));
    client.cancel();
    file.release();
    run();
    EXPECT_EQ(1, record.completions);
    // The owner's cancel wins over the time-out, so the single completion reports
    // operation_aborted and not timed_out.
    EXPECT_TRUE(record.error == boost::asio::error::operation_aborted) << record.error.message();
}

TEST_F(timeout_test, a_slow_server_that_keeps_sending_is_not_cut) {
    // Bytes arrive 400 ms apart, each inside the 1 s limit, while the whole body takes about 1.6
    // s. This passes only if each arrival restarts the timer instead of one deadline covering the
    // whole transfer.
    test_server server([](test_connection& c) {
        c.send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n");
        for (char byte : std::string("abcd")) {
            test_connection::pause(std::chrono::milliseconds(400));
            c.send(std::string(1, byte));
        }
    });
    start(server.port_text(), "/v", nullptr, 0);
    run();
    EXPECT_EQ(1, record.completions);
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ("abcd", client.body());
}

class memory_cap_test : public client_test {
protected:
    // Runs one memory-mode transfer of an endless answer after the head; the
    // largest block allocated meanwhile.
    std::size_t largest_block_for(const std::string& head) {
        // After the head, the server sends 64 KiB chunks without end, so the transfer can stop
        // only by the client refusing it.
        test_server server([&](test_connection& c) {
            c.send(head);
            c.send_forever(std::string(64 * 1024, 'x'));
        });
        // The maximum is reset before start() so only this transfer's allocations are measured,
        // and counting stops as soon as run() returns.
        g_largest = 0;
        g_counting = true;
        start(server.port_text(), "/v", nullptr, 0);
        run();
        g_counting = false;
        return g_largest.load();
    }
};

TEST_F(memory_cap_test, an_announced_memory_answer_past_the_cap_is_refused_before_its_body) {
    // The head announces 104857600 bytes, which is past the cap. The client must refuse it from
    // the head alone, with no body byte taken and no allocation reaching 1 MiB.
    const std::size_t largest = largest_block_for("HTTP/1.0 200 OK\r\nContent-Length: 104857600\r\n\r\n");
    EXPECT_EQ(record.error, quelno::network_core::http_error::bad_response);
    EXPECT_EQ(client.refused_because(), quelno::network_core::bad_response_cause::body_too_long);
    EXPECT_EQ(record.body_bytes(), 0u);
    EXPECT_LT(largest, std::size_t{1} << 20);
}

TEST_F(memory_cap_test, an_unannounced_memory_answer_never_grows_past_the_cap) {
    // With no Content-Length, the body is read up to exactly the cap. No single allocation may
    // exceed the cap by more than one 64 KiB chunk.
    const std::size_t largest = largest_block_for("HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_EQ(record.error, quelno::network_core::http_error::bad_response);
    EXPECT_EQ(client.refused_because(), quelno::network_core::bad_response_cause::body_too_long);
    EXPECT_EQ(record.body_bytes(), http_client::max_memory_body_size);
    EXPECT_LE(largest, http_client::max_memory_body_size + 64 * 1024);
}

TEST_F(client_test, a_memory_answer_of_exactly_the_cap_is_whole) {
    // A body of exactly max_memory_body_size is accepted whole, which shows the cap is inclusive.
    const std::string body(http_client::max_memory_body_size, 'z');
    test_server server([&](test_connection& c) { c.send("HTTP/1.0 200 OK\r\n\r\n" + body); });
    start(server.port_text(), "/v", nullptr, 0);
    run();
    EXPECT_FALSE(record.error) << record.error.message();
    EXPECT_EQ(client.body().size(), body.size());
}

}  // namespace
}  // namespace brennamor_test
