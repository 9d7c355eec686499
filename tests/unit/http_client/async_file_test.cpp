// The download's file target: positioned writes that complete on the loop.
// The same cases run on every system; what differs is in the backends' own tests.

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "quelno/platform/async_file.h"
#include "quelno/platform/errors.h"
#include "tests/support/temp_folder.h"
#include "tests/unit/http_client/write_record.h"

namespace brennamor_test {
namespace {

using quelno::platform::async_file;
using test_support::read_file;
using test_support::temp_folder;
using test_support::write_file;

TEST(async_file, writes_land_at_64_bit_offsets_and_complete_on_the_loop) {
    boost::asio::io_context io;
    temp_folder folder;
    write_file(folder / "f", "0123456789");
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder / "f", error)) << error.message();
    EXPECT_EQ(10u, file.size(error));

    const std::uint64_t high = 5ull << 30;  // past 4 GiB: the offset must not be cut to 32 bits
    write_record near_write;
    write_record high_write;
    file.async_write_at(4, "ab", 2, recorder(near_write));
    EXPECT_EQ(0, near_write.calls) << "never completes inside the call";
    io.run();
    file.async_write_at(high, "xyz", 3, recorder(high_write));
    io.restart();
    io.run();
    ASSERT_EQ(1, near_write.calls);
    ASSERT_EQ(1, high_write.calls);
    EXPECT_FALSE(near_write.error);
    EXPECT_FALSE(high_write.error) << high_write.error.message();
    EXPECT_EQ(2u, near_write.written);
    EXPECT_EQ(3u, high_write.written);
    EXPECT_EQ(std::this_thread::get_id(), high_write.thread);
    EXPECT_EQ(high + 3, file.size(error));
    ASSERT_TRUE(file.set_size(10, error));
    file.close();
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ("0123ab6789", read_file(folder / "f"));
}

TEST(async_file, one_write_at_a_time_and_a_second_is_refused_on_the_loop) {
    boost::asio::io_context io;
    temp_folder folder;
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder / "f", error)) << error.message();
    const std::string data(4 << 20, 'a');
    write_record first;
    write_record second;
    file.async_write_at(0, data.data(), data.size(), recorder(first));
    // The first write is on disk, but its completion has not run: it is still the outstanding one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (file.size(error) < data.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(data.size(), file.size(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // and the writer thread is idle again
    file.async_write_at(0, "b", 1, recorder(second));
    EXPECT_EQ(0, second.calls) << "refused on the loop, not inside the call";
    io.run();
    ASSERT_EQ(1, first.calls);
    ASSERT_EQ(1, second.calls);
    EXPECT_FALSE(first.error) << first.error.message();
    EXPECT_EQ(data.size(), first.written);
    EXPECT_EQ(boost::asio::error::in_progress, second.error);
    EXPECT_EQ(0u, second.written);
    file.close();
    EXPECT_EQ(data, read_file(folder / "f")) << "the refused write touched nothing";
}

// Overlapping the socket and the disk must not turn into two writes at once:
// whatever the worker has done, a write is outstanding until its completion has
// run, and only then is the next one taken.
TEST(async_file, writes_are_refused_until_the_outstanding_ones_completion_has_run) {
    boost::asio::io_context io;
    temp_folder folder;
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder / "f", error)) << error.message();
    const std::string first_data(3 << 20, 'a');
    const std::string next_data(1 << 20, 'c');
    write_record first;
    write_record refused;
    write_record next;
    file.async_write_at(0, first_data.data(), first_data.size(), recorder(first));
    // Asked again once the first write's bytes are all on disk, while its
    // completion waits on the loop that has not run yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (file.size(error) < first_data.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(first_data.size(), file.size(error));
    file.async_write_at(0, "bbbb", 4, recorder(refused));
    EXPECT_EQ(0, refused.calls) << "refused on the loop, not inside the call";
    // Handlers run until the first write's completion has (the refusal may come before or after it).
    while (first.calls == 0 && io.run_one() != 0) {
    }
    ASSERT_EQ(1, first.calls);
    EXPECT_FALSE(first.error) << first.error.message();
    EXPECT_EQ(first_data.size(), first.written);

    // Its completion has run: the next write is taken, at another offset.
    file.async_write_at(first_data.size(), next_data.data(), next_data.size(), recorder(next));
    io.restart();
    io.run();
    ASSERT_EQ(1, refused.calls);
    EXPECT_EQ(boost::asio::error::in_progress, refused.error);
    EXPECT_EQ(0u, refused.written);
    ASSERT_EQ(1, next.calls);
    EXPECT_FALSE(next.error) << next.error.message();
    EXPECT_EQ(next_data.size(), next.written);
    file.close();
    EXPECT_EQ(first_data + next_data, read_file(folder / "f")) << "the refused write touched nothing";
}

TEST(async_file, canceled_write_stops_between_pieces_and_completes_once) {
    boost::asio::io_context io;
    temp_folder folder;
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder / "f", error));
    const std::string data(64 << 20, 'q');
    write_record record;
    file.async_write_at(0, data.data(), data.size(), recorder(record));
    file.cancel();
    io.run();
    ASSERT_EQ(1, record.calls);
    if (record.error) {
        EXPECT_TRUE(quelno::platform::is_operation_aborted(record.error)) << record.error.message();
        EXPECT_LT(record.written, data.size());
    } else {
        EXPECT_EQ(data.size(), record.written);  // the worker finished before the cancel arrived
    }
    EXPECT_EQ(record.written, file.size(error)) << "the count says what reached the file";

    // A cancel affects only the write it was meant for.
    write_record next;
    file.async_write_at(0, "x", 1, recorder(next));
    io.restart();
    io.run();
    EXPECT_FALSE(next.error);
}

TEST(async_file, close_cancels_and_waits_for_an_outstanding_write) {
    boost::asio::io_context io;
    temp_folder folder;
    write_record record;
    const std::string data(16 << 20, 'q');
    std::string on_disk_at_close;
    {
        async_file file(io);
        boost::system::error_code error;
        ASSERT_TRUE(file.open(folder / "f", error));
        file.async_write_at(0, data.data(), data.size(), recorder(record));
        file.close();
        // The worker is done with the descriptor: nothing more reaches the file.
        on_disk_at_close = read_file(folder / "f");
    }
    io.run();
    ASSERT_EQ(1, record.calls);
    // Closed under the write, the worker would fail on a bad descriptor instead.
    if (record.error) {
        EXPECT_TRUE(quelno::platform::is_operation_aborted(record.error)) << record.error.message();
        EXPECT_LT(record.written, data.size());
    } else {
        EXPECT_EQ(data.size(), record.written);  // the worker finished before the close
    }
    // The count is what the file holds, and it holds the data's bytes.
    const std::string on_disk = read_file(folder / "f");
    EXPECT_EQ(on_disk, on_disk_at_close);
    ASSERT_EQ(record.written, on_disk.size());
    EXPECT_EQ(on_disk, data.substr(0, record.written));
}

}  // namespace
}  // namespace brennamor_test
