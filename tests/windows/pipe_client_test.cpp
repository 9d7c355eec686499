// The pipe client over the launcher's named pipe, with the test as the
// launcher: packets both ways byte for byte, the launcher's close, our own
// close and shutdown, and a launcher that stops reading.

// Asio before windows.h: it needs winsock2.h ahead of it.
#include <boost/asio/io_context.hpp>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "pipe_server.h"
#include "quelno/platform/windows/wide_text.h"
#include "quelno/win_utils/packet_writer.h"
#include "quelno/win_utils/pipe_client.h"

namespace {

using quelno::win_utils::pipe_client;
using quelno::win_utils::pipe_packet;
using windows_tests::pipe_server;
using windows_tests::unique_pipe_name;

// A progress packet on the wire: a two-byte length field (33, as the first test checks), one type
// byte and four 8-byte values.
constexpr std::size_t progress_size = 35;

// The value n is written twice, followed by two zeros.
void progress_packet(pipe_packet& packet, std::uint64_t n) {
    quelno::win_utils::packet_writer(packet).u8(1).u64(n).u64(n).u64(0).u64(0);
}

// Reads the first 8-byte value of the packet starting at at, skipping its 3-byte header; the loop
// runs from the highest byte down, so the byte at at + 3 ends up lowest (little-endian), e.g. 05
// 00 00 00 00 00 00 00 gives 5.
std::uint64_t progress_value(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + 3 + static_cast<std::size_t>(i)]);
    return value;
}

// Members are built in declaration order, the pipe under name before the client bound to io; the
// counters record each callback the client makes.
struct windows_pipe_client : testing::Test {
    std::wstring name = unique_pipe_name();
    pipe_server server{name};
    boost::asio::io_context io;
    pipe_client pipe{io};
    std::vector<std::string> received;
    int disconnections = 0;
    int read_errors = 0;

    void SetUp() override {
        ASSERT_TRUE(server.made()) << ::GetLastError();
        // The callbacks are set before open, so everything the client reports from the moment it
        // connects is recorded.
        pipe.on_message = [this](const pipe_packet& packet) {
            received.emplace_back(reinterpret_cast<const char*>(packet.data()), packet.size());
        };
        pipe.on_disconnected = [this] { ++disconnections; };
        pipe.on_read_error = [this](const boost::system::error_code&) { ++read_errors; };
        boost::system::error_code ec;
        pipe.open(quelno::platform::windows::narrow(name), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(pipe.is_connected());
        ASSERT_TRUE(server.accept());
    }

    // Each round calls restart first, because a context that ran out of work stays stopped and
    // run_one_for would return at once.
    template <typename Done>
    void run_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(done());
    }

    // The launcher reads while the loop writes, until size bytes came or time ran out.
    std::string drain(std::size_t size) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.poll();
            // read_some can wait up to 5 seconds when nothing comes; the 10-second deadline caps
            // the whole drain.
            bytes += server.read_some(4096);
        }
        return bytes;
    }
};

TEST_F(windows_pipe_client, packets_sent_reach_the_launcher_byte_for_byte_in_order) {
    std::string expected;
    for (std::uint64_t n = 0; n < 200; ++n) {
        pipe_packet packet;
        // Multiplying by 0x0102030405 spreads n over several bytes of each value, so a byte-order
        // slip changes what the launcher reads.
        progress_packet(packet, n * 0x0102030405ull);
        boost::system::error_code ec;
        pipe.send(packet, ec);
        ASSERT_FALSE(ec) << ec.message();
        // The packet is appended after send, so the expectation holds the length field send wrote
        // into it.
        expected.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    }
    EXPECT_EQ(expected.substr(0, 3), std::string("\x21\x00\x01", 3)) << "the length field is sealed";
    const std::string bytes = drain(expected.size());
    ASSERT_EQ(expected.size(), bytes.size());
    EXPECT_TRUE(expected == bytes) << "the launcher read other bytes than were sent";
    // queued_bytes reaching zero means every queued write has completed.
    run_until([&] { return pipe.queued_bytes() == 0; });
    EXPECT_EQ(0, disconnections);
}

TEST_F(windows_pipe_client, packets_from_the_launcher_split_anywhere_arrive_whole) {
    // A length field of 9, a type byte 0x1D and eight data bytes; splits run from 1 to 10,
    // including one inside the length field.
    const std::string packet("\x09\x00\x1D\x01\x02\x03\x04\x05\x06\x07\x08", 11);
    for (std::size_t split = 1; split < packet.size(); ++split) {
        received.clear();
        ASSERT_TRUE(server.write(packet.substr(0, split)));
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
        // Until the rest arrives, a partial packet must not be passed to on_message.
        EXPECT_TRUE(received.empty()) << "split at " << split;
        ASSERT_TRUE(server.write(packet.substr(split)));
        run_until([&] { return !received.empty(); });
        ASSERT_EQ(1u, received.size());
        EXPECT_EQ(packet, received[0]) << "split at " << split;
    }
    EXPECT_EQ(0, disconnections);
}

TEST_F(windows_pipe_client, the_launchers_close_is_a_disconnection) {
    server.close();
    run_until([&] { return disconnections == 1; });
    EXPECT_EQ(pipe_client::pipe_closed, pipe.state());
    // The launcher's close ends the pending read with an error, which is reported once as a read
    // error as well as a disconnection.
    EXPECT_EQ(1, read_errors);
    pipe_packet packet;
    progress_packet(packet, 1);
    boost::system::error_code ec;
    pipe.send(packet, ec);
    EXPECT_EQ(boost::asio::error::not_connected, ec);
}

TEST_F(windows_pipe_client, our_close_tells_once_and_the_ended_read_is_no_error) {
    pipe.close();
    // on_disconnected runs inside close itself, before the loop has run anything.
    EXPECT_EQ(1, disconnections);
    EXPECT_EQ(pipe_client::pipe_closed, pipe.state());
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, disconnections);
    // The read ended by our own close is not reported as an error, nor as a second disconnection.
    EXPECT_EQ(0, read_errors);
    // Closed, it opens again.
    pipe_server again(name = unique_pipe_name());
    ASSERT_TRUE(again.made());
    boost::system::error_code ec;
    pipe.open(quelno::platform::windows::narrow(name), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(pipe.is_connected());
    pipe.open(quelno::platform::windows::narrow(name), ec);
    EXPECT_EQ(boost::asio::error::already_connected, ec);
}

TEST_F(windows_pipe_client, a_shutdown_hands_the_queued_packets_over_in_order_without_a_disconnection) {
    // 300 packets of 35 bytes is 10500 bytes, beyond the server's 4096-byte buffer, so some must
    // still be queued at shutdown.
    const std::uint64_t count = 300;  // more than the pipe's buffer holds
    for (std::uint64_t n = 0; n < count; ++n) {
        pipe_packet packet;
        progress_packet(packet, n);
        boost::system::error_code ec;
        pipe.send(packet, ec);
        ASSERT_FALSE(ec);
    }
    ASSERT_GT(pipe.queued_bytes(), 0u);
    pipe.shutdown();
    // shutdown marks the client disconnected at once, yet its queued writes keep going and
    // on_disconnected is never called.
    EXPECT_FALSE(pipe.is_connected());
    const std::string bytes = drain(count * progress_size);
    ASSERT_EQ(count * progress_size, bytes.size());
    for (std::uint64_t n = 0; n < count; ++n)
        ASSERT_EQ(n, progress_value(bytes, n * progress_size)) << "packet " << n;
    // Handed over, the pipe is closed: the launcher's next read finds it broken.
    run_until([&] { return pipe.queued_bytes() == 0; });
    // Once the queue is flushed and the pipe closed, a read on the launcher's end comes back
    // empty.
    EXPECT_TRUE(server.read_some(1).empty());
    EXPECT_EQ(0, disconnections);
}

TEST_F(windows_pipe_client, a_launcher_that_never_reads_costs_bounded_memory_and_loses_the_pipe) {
    std::size_t sent = 0;
    // The loop stops when the client drops the pipe; the cap of 200000 sends only bounds the test
    // if it never does.
    while (pipe.is_connected() && sent < 200000) {
        pipe_packet packet;
        progress_packet(packet, sent);
        boost::system::error_code ec;
        pipe.send(packet, ec);
        EXPECT_LE(pipe.queued_bytes(), pipe_client::max_queued_bytes);
        ++sent;
        // Every 64 sends, ready handlers run without blocking, so write completions and the
        // client's queue limit take effect.
        if (sent % 64 == 0) {
            io.restart();
            io.poll();
        }
    }
    EXPECT_FALSE(pipe.is_connected());
    // More bytes were offered than the cap allows, so the queue limit must have been reached
    // before the pipe was lost.
    EXPECT_GT(sent * progress_size, pipe_client::max_queued_bytes);
    run_until([&] { return disconnections == 1; });
    EXPECT_EQ(0u, pipe.queued_bytes());
}

// A failed open reports the Win32 code and leaves the client in pipe_closed.
TEST(windows_pipe_client_open, a_missing_pipe_leaves_the_client_closed) {
    boost::asio::io_context io;
    pipe_client pipe(io);
    boost::system::error_code ec;
    pipe.open(quelno::platform::windows::narrow(unique_pipe_name()), ec);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ec.value()) << ec.message();
    EXPECT_EQ(pipe_client::pipe_closed, pipe.state());
}

}  // namespace
