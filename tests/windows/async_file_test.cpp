// The download file: positioned writes beside the loop, completed on it once,
// stopped by cancel and close, and never through a link.

// Asio before windows.h: it needs winsock2.h ahead of it.
#include <boost/asio/io_context.hpp>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quelno/platform/async_file.h"
#include "quelno/platform/errors.h"
#include "test_folder.h"

namespace {

using quelno::platform::async_file;
using windows_tests::test_folder;

struct write_record {
    int calls = 0;
    boost::system::error_code error;
    std::size_t written = 0;
    std::thread::id thread;
};

quelno::platform::async_write_target::write_handler recorder(write_record& record) {
    return [&record](const boost::system::error_code& error, std::size_t written) {
        ++record.calls;
        record.error = error;
        record.written = written;
        record.thread = std::this_thread::get_id();
    };
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A cancelled or closed write either finished first or stopped short with the
// aborted error; in both cases its count is what reached the file.
void expect_aborted_or_whole(const write_record& record, std::size_t whole) {
    ASSERT_EQ(1, record.calls);
    if (record.error) {
        EXPECT_TRUE(quelno::platform::is_operation_aborted(record.error)) << record.error.message();
        EXPECT_LT(record.written, whole);
    } else {
        EXPECT_EQ(whole, record.written);
    }
}

TEST(windows_async_file, writes_land_at_64_bit_offsets_and_complete_on_the_loop) {
    boost::asio::io_context io;
    test_folder folder;
    std::ofstream(folder.path() / L"f", std::ios::binary) << "0123456789";
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder.utf8(L"f"), error)) << error.message();
    EXPECT_EQ(10u, file.size(error));

    const std::uint64_t high = 5ull << 30;  // past 4 GiB: the offset's high half must reach the system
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
    EXPECT_FALSE(near_write.error) << near_write.error.message();
    EXPECT_FALSE(high_write.error) << high_write.error.message();
    EXPECT_EQ(2u, near_write.written);
    EXPECT_EQ(3u, high_write.written);
    EXPECT_EQ(std::this_thread::get_id(), high_write.thread);
    EXPECT_EQ(high + 3, file.size(error));
    ASSERT_TRUE(file.set_size(10, error)) << error.message();
    EXPECT_EQ(10u, file.size(error));
    file.close();
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ("0123ab6789", contents(folder.path() / L"f"));
}

TEST(windows_async_file, one_write_at_a_time_and_a_second_is_refused_on_the_loop) {
    boost::asio::io_context io;
    test_folder folder;
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder.utf8(L"f"), error)) << error.message();
    const std::string data(4 << 20, 'a');
    write_record first;
    write_record second;
    file.async_write_at(0, data.data(), data.size(), recorder(first));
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
    EXPECT_EQ(data, contents(folder.path() / L"f")) << "the refused write touched nothing";
}

TEST(windows_async_file, opening_keeps_contents_and_missing_folders_fail) {
    boost::asio::io_context io;
    test_folder folder;
    std::ofstream(folder.path() / L"kept", std::ios::binary) << "abc";
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder.utf8(L"kept"), error)) << error.message();
    EXPECT_EQ(3u, file.size(error));
    EXPECT_FALSE(file.open(folder.utf8(L"no/such/folder"), error));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, error.value());
    EXPECT_FALSE(file.is_open());
    // A name made elsewhere with a non-ASCII letter is the same file here.
    std::ofstream(folder.path() / L"caf\u00e9", std::ios::binary) << "xy";
    ASSERT_TRUE(file.open(folder.utf8(L"caf\u00e9"), error)) << error.message();
    EXPECT_EQ(2u, file.size(error));
}

TEST(windows_async_file, a_link_is_refused_and_what_it_names_is_untouched) {
    boost::asio::io_context io;
    test_folder folder;
    std::ofstream(folder.path() / L"target", std::ios::binary) << "kept";
    if (!windows_tests::make_symbolic_link(folder, L"link", L"target"))
        GTEST_SKIP() << "this system makes no symbolic links here";
    async_file file(io);
    boost::system::error_code error;
    EXPECT_FALSE(file.open(folder.utf8(L"link"), error));
    EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME, error.value());
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ("kept", contents(folder.path() / L"target"));
}

TEST(windows_async_file, canceled_write_stops_between_pieces_and_completes_once) {
    boost::asio::io_context io;
    test_folder folder;
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder.utf8(L"f"), error)) << error.message();
    const std::string data(64 << 20, 'q');
    write_record record;
    file.async_write_at(0, data.data(), data.size(), recorder(record));
    file.cancel();
    io.run();
    expect_aborted_or_whole(record, data.size());
    EXPECT_EQ(record.written, file.size(error)) << "the count says what reached the file";

    // A cancel affects only the write it was meant for.
    write_record next;
    file.async_write_at(0, "x", 1, recorder(next));
    io.restart();
    io.run();
    ASSERT_EQ(1, next.calls);
    EXPECT_FALSE(next.error) << next.error.message();
    EXPECT_EQ(1u, next.written);
}

TEST(windows_async_file, close_cancels_and_waits_for_an_outstanding_write) {
    boost::asio::io_context io;
    test_folder folder;
    write_record record;
    const std::string data(16 << 20, 'q');
    std::string on_disk_at_close;
    {
        async_file file(io);
        boost::system::error_code error;
        ASSERT_TRUE(file.open(folder.utf8(L"f"), error)) << error.message();
        file.async_write_at(0, data.data(), data.size(), recorder(record));
        file.close();
        // The writer is done with the handle: nothing more reaches the file.
        on_disk_at_close = contents(folder.path() / L"f");
    }
    io.run();
    expect_aborted_or_whole(record, data.size());
    const std::string on_disk = contents(folder.path() / L"f");
    EXPECT_EQ(on_disk, on_disk_at_close);
    ASSERT_EQ(record.written, on_disk.size());
    EXPECT_EQ(on_disk, data.substr(0, record.written));
}

}  // namespace
