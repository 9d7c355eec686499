// The pipe client over a real socket: packets that arrive in pieces, a launcher
// that never reads, and a close that still hands the last packets over.

#include <gtest/gtest.h>

#include <vector>

#include "quelno/win_utils/packet_writer.h"
#include "quelno/win_utils/pipe_client.h"
#include "tools/launcher/launcher_session.h"

namespace {

using quelno::win_utils::pipe_client;
using quelno::win_utils::pipe_packet;
using bytes = std::vector<std::uint8_t>;

struct pipe_client_test : testing::Test {
    launcher::launcher_session session;
    boost::asio::io_context io;
    pipe_client pipe{io};
    std::vector<bytes> received;
    int disconnections = 0;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(session.listen("brennamor", error)) << error;
        pipe.on_message = [this](const pipe_packet& packet) {
            received.emplace_back(packet.data(), packet.data() + packet.size());
        };
        pipe.on_disconnected = [this] { ++disconnections; };
        boost::system::error_code ec;
        pipe.open(session.pipe_name(), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(session.accept(5000));
    }

    template <typename Done>
    void run_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(done());
    }

    static void progress_packet(pipe_packet& packet, std::uint64_t n) {
        quelno::win_utils::packet_writer(packet).u8(1).u64(n).u64(n).u64(0).u64(0);
    }
};

TEST_F(pipe_client_test, every_packet_split_at_every_byte_arrives_whole) {
    const std::vector<bytes> packets = {
        {0x01, 0x00, 0x1A},                                     // abort
        {0x02, 0x00, 0x19, 0x01},                               // download type
        {0x03, 0x00, 0x20, 0x39, 0x30},                         // port
        {0x09, 0x00, 0x1D, 0x01, 0x02, 0x03, 0x04, 5, 6, 7, 8},  // upload limit
    };
    for (const bytes& packet : packets) {
        for (std::size_t split = 1; split < packet.size(); ++split) {
            received.clear();
            ASSERT_TRUE(session.send(bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(split))));
            // The first piece is read as far as it goes before the rest exists.
            while (io.poll_one() != 0) {
            }
            EXPECT_TRUE(received.empty()) << "split at " << split;
            ASSERT_TRUE(session.send(bytes(packet.begin() + static_cast<std::ptrdiff_t>(split), packet.end())));
            run_until([&] { return !received.empty(); });
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0], packet) << "split at " << split;
        }
    }
    EXPECT_EQ(disconnections, 0);
}

TEST_F(pipe_client_test, a_launcher_that_never_reads_costs_bounded_memory_and_loses_the_pipe) {
    std::size_t sent = 0;
    while (pipe.is_connected() && sent < 200000) {
        pipe_packet packet;
        progress_packet(packet, sent);
        boost::system::error_code ec;
        pipe.send(packet, ec);  // never waits for the launcher
        EXPECT_LE(pipe.queued_bytes(), pipe_client::max_queued_bytes);
        ++sent;
        if (sent % 64 == 0)
            io.poll();  // the loop keeps turning between sends
    }
    EXPECT_FALSE(pipe.is_connected());
    // More than the socket holds plus the cap went out before the drop.
    EXPECT_GT(sent * 35, pipe_client::max_queued_bytes);
    run_until([&] { return disconnections == 1; });
    EXPECT_EQ(pipe.queued_bytes(), 0u);
}

TEST_F(pipe_client_test, a_shutdown_hands_the_queued_packets_over_in_order_before_closing) {
    // Fill the socket so that later packets wait in the queue.
    std::uint64_t n = 0;
    while (pipe.queued_bytes() == 0) {
        pipe_packet packet;
        progress_packet(packet, n++);
        boost::system::error_code ec;
        pipe.send(packet, ec);
        ASSERT_FALSE(ec);
    }
    for (int i = 0; i < 100; ++i) {
        pipe_packet packet;
        progress_packet(packet, n++);
        boost::system::error_code ec;
        pipe.send(packet, ec);
    }
    pipe.shutdown();
    EXPECT_FALSE(pipe.is_connected());
    // The launcher reads everything on its side while the loop drains the queue.
    std::uint64_t expected = 0;
    bool in_order = true;
    std::thread reader([&] {
        for (;;) {
            std::uint8_t packet[35];
            if (session.read_exactly(packet, sizeof packet, 5000) != launcher::launcher_session::read_result::packet)
                break;
            std::uint64_t value = 0;
            for (int i = 7; i >= 0; --i)
                value = (value << 8) | packet[3 + i];
            if (in_order && value != expected)
                ADD_FAILURE() << "packet " << expected << " carries " << value << " len " << int(packet[0]) << " id " << int(packet[2]);
            in_order = in_order && value == expected;
            ++expected;
        }
    });
    io.run_for(std::chrono::seconds(5));
    reader.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(expected, n);
    EXPECT_EQ(disconnections, 0);  // a shutdown is no disconnection
}

}  // namespace
