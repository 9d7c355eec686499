// The stream to the launcher on Windows: a named pipe the test makes as the
// launcher would, read and written from the other end, byte for byte.

// Asio before windows.h: it needs winsock2.h ahead of it.
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <windows.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/launcher_stream.h"
#include "quelno/platform/windows/wide_text.h"
#include "pipe_server.h"

namespace {

using quelno::platform::launcher_stream;
using windows_tests::pipe_server;
using windows_tests::unique_pipe_name;

// Holds the outcome of one asynchronous operation; calls counts how often the handler ran, so
// tests can require exactly one call and catch both a lost and a repeated completion.
struct completion {
    int calls = 0;
    boost::system::error_code error;
    std::size_t count = 0;

    // The handler captures this, so the completion must stay alive until the operation has called
    // it; each test keeps it on the stack past run_until_called.
    launcher_stream::io_handler handler() {
        return [this](const boost::system::error_code& ec, std::size_t n) {
            ++calls;
            error = ec;
            count = n;
        };
    }
};

// Members are built in order: name before the server that makes the pipe under it, io before the
// stream bound to it. SetUp then connects the stream and has the server accept, so every test
// starts with both ends joined.
struct windows_launcher_stream : testing::Test {
    std::wstring name = unique_pipe_name();
    pipe_server server{name};
    boost::asio::io_context io;
    launcher_stream stream{io};

    void SetUp() override {
        ASSERT_TRUE(server.made()) << ::GetLastError();
        boost::system::error_code ec;
        // The stream takes a UTF-8 path, so the wide name is narrowed back.
        stream.connect(quelno::platform::windows::narrow(name), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(stream.is_open());
        // The client is already connected here, so ConnectNamedPipe reports ERROR_PIPE_CONNECTED
        // and accept returns true without waiting.
        ASSERT_TRUE(server.accept());
    }

    // Runs handlers one at a time in 20 ms slices until the completion is called or 5 seconds
    // pass; a timeout then shows as zero calls instead of a hung test.
    void run_until_called(const completion& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (done.calls == 0 && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(20));
        ASSERT_EQ(1, done.calls);
    }
};

TEST_F(windows_launcher_stream, bytes_written_arrive_in_order_and_bytes_sent_are_read_exactly) {
    // Nothing is taken at once: a pipe has no write that cannot block.
    boost::system::error_code ec;
    EXPECT_EQ(0u, stream.write_now("abc", 3, ec));
    EXPECT_EQ(boost::asio::error::would_block, ec);

    // More than the pipe's buffer: the server's reads make room as they go.
    std::string sent(64 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts each 251-byte run (i = 251 gives
    // 1758, which becomes 222), so bytes landing at a wrong offset do not match by chance.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    std::size_t offset = 0;
    // async_write_some may take fewer bytes than offered, so offset advances by each completion's
    // count until all 64 KiB are handed over.
    while (offset < sent.size()) {
        completion written;
        stream.async_write_some(sent.data() + offset, sent.size() - offset, written.handler());
        // The server drains the pipe while the write is in flight.
        while (written.calls == 0 && received.size() < sent.size()) {
            received += server.read_some(4096);
            // restart is needed because poll leaves the context stopped once it runs out of work;
            // poll itself never blocks, so server reads and client completions take turns.
            io.restart();
            io.poll();
        }
        run_until_called(written);
        ASSERT_FALSE(written.error) << written.error.message();
        ASSERT_GT(written.count, 0u);
        offset += written.count;
    }
    // A write may complete with its last bytes still in the pipe.
    received += server.read(sent.size() - received.size());
    EXPECT_EQ(sent.size(), received.size());
    EXPECT_TRUE(sent == received) << "the server read other bytes than were written";

    // The other way: a length field and a body, read as two exact reads.
    ASSERT_TRUE(server.write(std::string("\x05\x00", 2) + "hello"));
    char length[2] = {};
    completion length_read;
    // Unlike async_write_some, async_read completes only once the full count has arrived.
    stream.async_read(length, 2, length_read.handler());
    run_until_called(length_read);
    ASSERT_FALSE(length_read.error) << length_read.error.message();
    EXPECT_EQ(2u, length_read.count);
    EXPECT_EQ(5, length[0]);
    EXPECT_EQ(0, length[1]);
    char body[5] = {};
    completion body_read;
    stream.async_read(body, 5, body_read.handler());
    run_until_called(body_read);
    ASSERT_FALSE(body_read.error);
    EXPECT_EQ("hello", std::string(body, 5));
}

TEST_F(windows_launcher_stream, a_read_waits_for_all_its_bytes_across_writes) {
    char data[6] = {};
    completion read;
    stream.async_read(data, 6, read.handler());
    ASSERT_TRUE(server.write("abc"));
    // poll runs whatever is ready without waiting; restart lets run_until_called drive the context
    // again afterwards.
    io.poll();
    io.restart();
    EXPECT_EQ(0, read.calls) << "three of six bytes do not complete the read";
    ASSERT_TRUE(server.write("def"));
    run_until_called(read);
    ASSERT_FALSE(read.error) << read.error.message();
    EXPECT_EQ("abcdef", std::string(data, 6));
}

TEST_F(windows_launcher_stream, the_servers_close_fails_a_pending_read_as_a_disconnection) {
    char data[2] = {};
    completion read;
    stream.async_read(data, 2, read.handler());
    // Closing the server end disconnects the pipe under the pending read.
    server.close();
    run_until_called(read);
    EXPECT_TRUE(read.error);
    EXPECT_NE(boost::asio::error::operation_aborted, read.error)
        << "the launcher going away is not a cancellation of ours";
    // A write now fails too.
    completion written;
    // Even on a broken pipe the write must still complete through its handler, once, with an
    // error.
    stream.async_write_some("x", 1, written.handler());
    run_until_called(written);
    EXPECT_TRUE(written.error);
}

TEST_F(windows_launcher_stream, our_close_aborts_a_pending_read_once) {
    char data[2] = {};
    completion read;
    stream.async_read(data, 2, read.handler());
    boost::system::error_code ec;
    stream.close(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(stream.is_open());
    run_until_called(read);
    // The system reports a broken pipe here; the stream says what a socket says.
    EXPECT_EQ(boost::asio::error::operation_aborted, read.error) << read.error.message();
    io.restart();
    // The extra 100 ms gives any late completion of the cancelled read a chance to call the
    // handler a second time.
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, read.calls);
}

TEST_F(windows_launcher_stream, after_shutdown_receive_reads_end_and_writes_go_on) {
    char data[4] = {};
    completion read;
    stream.async_read(data, 4, read.handler());
    // After shutdown_receive the pending read ends with eof, even though bytes arrive later.
    stream.shutdown_receive();
    ASSERT_TRUE(server.write("late"));
    run_until_called(read);
    EXPECT_EQ(boost::asio::error::eof, read.error) << "bytes after the shutdown are not delivered";

    completion written;
    stream.async_write_some("last", 4, written.handler());
    // The server drains the write before the completion is awaited, since the write need not
    // finish until the pipe has room.
    EXPECT_EQ("last", server.read(4));
    run_until_called(written);
    EXPECT_FALSE(written.error) << written.error.message();
    EXPECT_EQ(4u, written.count);
}

TEST(windows_launcher_stream_connect, a_pipe_no_one_made_is_not_opened) {
    boost::asio::io_context io;
    launcher_stream stream(io);
    boost::system::error_code ec;
    stream.connect(quelno::platform::windows::narrow(unique_pipe_name()), ec);
    // The raw Win32 code is compared, since the error carries the system's value.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ec.value()) << ec.message();
    EXPECT_FALSE(stream.is_open());
    stream.connect("", ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(stream.is_open());
}

// pipe_server allows a single instance, so once the first client holds it the second gets
// ERROR_PIPE_BUSY; the first connects without any accept call.
TEST(windows_launcher_stream_connect, a_pipe_taken_by_another_client_is_refused) {
    const std::wstring name = unique_pipe_name();
    pipe_server server(name);
    ASSERT_TRUE(server.made());
    boost::asio::io_context io;
    launcher_stream first(io);
    launcher_stream second(io);
    boost::system::error_code ec;
    first.connect(quelno::platform::windows::narrow(name), ec);
    ASSERT_FALSE(ec) << ec.message();
    second.connect(quelno::platform::windows::narrow(name), ec);
    EXPECT_EQ(ERROR_PIPE_BUSY, ec.value()) << ec.message();
    EXPECT_FALSE(second.is_open());
}

}  // namespace
