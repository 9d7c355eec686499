// Descriptor reads and writes over Windows handles: whole transfers, reads at
// an offset, and short files reported as failures.

#include <fcntl.h>
#include <io.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/files.h"
#include "test_folder.h"
#include "tests/support/byte_pattern.h"

namespace {

using namespace quelno::platform;
using windows_tests::test_folder;

TEST(windows_fd_io, written_bytes_read_back_whole_and_at_offsets) {
    test_folder folder;
    const std::string path = folder.utf8(L"data.bin");
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    boost::system::error_code error;
    const int out = open_for_writing(path, error);
    ASSERT_GE(out, 0) << error.message();
    ASSERT_TRUE(write_fully(out, data.data(), data.size()));
    ::_close(out);

    const int in = ::_wopen((folder.path() / L"data.bin").c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(in, 0);
    std::string whole(data.size(), '\0');
    ASSERT_TRUE(read_fully(in, whole.data(), whole.size()));
    EXPECT_EQ(whole, data);
    char piece[1000];
    ASSERT_TRUE(read_fully_at(in, piece, sizeof piece, 123457));
    EXPECT_EQ(std::string(piece, sizeof piece), data.substr(123457, sizeof piece));
    // Past the end, and an offset whose sum overflows.
    EXPECT_FALSE(read_fully_at(in, piece, sizeof piece, data.size() - 10));
    EXPECT_FALSE(read_fully_at(in, piece, sizeof piece, ~0ull - 5));
    const int copy = duplicate_descriptor(in);
    ASSERT_GE(copy, 0);
    EXPECT_NE(copy, in);
    ASSERT_TRUE(read_fully_at(copy, piece, 4, 0));
    EXPECT_EQ(std::string(piece, 4), data.substr(0, 4));
    ::_close(copy);
    ::_close(in);
}

TEST(windows_fd_io, a_read_at_an_offset_leaves_the_position_where_it_was) {
    test_folder folder;
    const std::string data = test_support::byte_pattern(10000);
    std::ofstream(folder.path() / L"numbers.bin", std::ios::binary) << data;
    const int in = ::_wopen((folder.path() / L"numbers.bin").c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(in, 0);
    char piece[100];
    ASSERT_TRUE(read_fully(in, piece, 10));
    // One read far on, one that fails at the end: the next plain read goes on from 10.
    ASSERT_TRUE(read_fully_at(in, piece, sizeof piece, 9000));
    EXPECT_FALSE(read_fully_at(in, piece, sizeof piece, data.size() - 10));
    ASSERT_TRUE(read_fully(in, piece, sizeof piece));
    EXPECT_EQ(std::string(piece, sizeof piece), data.substr(10, sizeof piece));
    ::_close(in);
}

TEST(windows_fd_io, an_unbuffered_stream_writes_through_at_once) {
    test_folder folder;
    const std::string path = folder.utf8(L"log.txt");
    boost::system::error_code error;
    const int fd = open_for_writing(path, error);
    ASSERT_GE(fd, 0);
    std::FILE* stream = unbuffered_write_stream(fd);
    ASSERT_NE(stream, nullptr);
    std::fputs("line\n", stream);
    // No flush: unbuffered means it is in the file already.
    EXPECT_EQ(regular_file_size(path, error), 5u);
    std::fclose(stream);
}

}  // namespace
