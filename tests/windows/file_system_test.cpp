// Folders, file status, 64-bit stream offsets and whole-input loops over
// Windows handles, as the layers above see them.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/file_stream.h"
#include "quelno/platform/files.h"
#include "quelno/platform/folder_listing.h"
#include "test_folder.h"

namespace {

using namespace quelno::platform;
using windows_tests::test_folder;

// Binary mode writes the bytes unchanged, and the temporary stream closes at the end of the
// statement, so the file is complete before the test goes on.
void make_file(const test_folder& folder, const std::wstring& name, const std::string& contents) {
    std::ofstream(folder.path() / name, std::ios::binary) << contents;
}

std::string read_whole(const test_folder& folder, const std::wstring& name) {
    std::ifstream in(folder.path() / name, std::ios::binary);
    // Reads every byte to the end of the file; a file that cannot be opened yields an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::FILE* open_stream(const test_folder& folder, const std::wstring& name, const wchar_t* mode) {
    // The wide path reaches Windows unchanged, so non-ASCII names work; a failed open returns
    // nullptr, which each caller asserts against.
    return ::_wfopen((folder.path() / name).c_str(), mode);
}

TEST(windows_list_folder, names_every_entry_once_sorted_bytewise) {
    test_folder folder;
    // Names differ by more than case, which Windows would take as one name.
    make_file(folder, L"b.torrent", "x");
    make_file(folder, L"Z.torrent", "x");
    make_file(folder, L"a", "x");
    // Written from a wide literal, this name must come back from list_folder as its UTF-8 bytes.
    make_file(folder, L"\u00e9t\u00e9", "x");
    std::filesystem::create_directory(folder.path() / L"c");
    std::vector<folder_entry> entries;
    // An empty name gives the path of the test folder itself.
    ASSERT_TRUE(list_folder(folder.utf8(L""), entries));
    std::vector<std::pair<std::string, file_kind>> seen;
    for (const auto& entry : entries)
        seen.emplace_back(entry.name, entry.kind);
    // Bytewise order: 'Z' (0x5A) sorts before 'a' (0x61), and the UTF-8 lead byte 0xC3 of the
    // accented name is above every ASCII byte, so that name comes last.
    const std::vector<std::pair<std::string, file_kind>> expected = {{"Z.torrent", file_kind::file},
                                                                     {"a", file_kind::file},
                                                                     {"b.torrent", file_kind::file},
                                                                     {"c", file_kind::directory},
                                                                     {"\xc3\xa9t\xc3\xa9", file_kind::file}};
    EXPECT_EQ(seen, expected);

    // An empty folder lists nothing, successfully.
    ASSERT_TRUE(list_folder(folder.utf8(L"c"), entries));
    // The vector still held five entries from the first listing, so list_folder must replace its
    // contents rather than append to them.
    EXPECT_TRUE(entries.empty());
}

TEST(windows_list_folder, a_missing_folder_or_a_file_is_an_error_with_nothing_listed) {
    test_folder folder;
    // The stale entry shows that a failed listing clears the vector too.
    std::vector<folder_entry> entries = {{"stale", file_kind::file}};
    // Zeroing errno first means the ENOENT check proves list_folder set it.
    errno = 0;
    EXPECT_FALSE(list_folder(folder.utf8(L"missing"), entries));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(entries.empty());
    make_file(folder, L"plain", "x");
    // A regular file is a different failure from a missing path: ENOTDIR, not ENOENT.
    EXPECT_FALSE(list_folder(folder.utf8(L"plain"), entries));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(windows_list_folder, a_symbolic_link_is_listed_as_a_link) {
    test_folder folder;
    make_file(folder, L"target", "x");
    if (!windows_tests::make_symbolic_link(folder, L"link", L"target"))
        GTEST_SKIP() << "this system makes no symbolic links here";
    std::vector<folder_entry> entries;
    ASSERT_TRUE(list_folder(folder.utf8(L""), entries));
    // The link and its target; "link" sorts before "target", so it is the first entry.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "link");
    EXPECT_EQ(entries[0].kind, file_kind::link);
    file_status status;
    // With false, status_of reports the link itself; the default at 494 follows it and reports the
    // target's kind.
    ASSERT_TRUE(status_of(folder.utf8(L"link"), status, false));
    EXPECT_EQ(status.kind, file_kind::link);
    ASSERT_TRUE(status_of(folder.utf8(L"link"), status));
    EXPECT_EQ(status.kind, file_kind::file);
}

TEST(windows_file_status, tells_sizes_kinds_and_times_by_path_and_by_descriptor) {
    test_folder folder;
    make_file(folder, L"five", "12345");
    file_status status;
    ASSERT_TRUE(status_of(folder.utf8(L"five"), status));
    EXPECT_EQ(status.kind, file_kind::file);
    EXPECT_EQ(status.size, 5u);
    // A plain writable file created here reports 0666.
    EXPECT_EQ(status.permission_bits, 0666);
    ASSERT_TRUE(status_of(folder.utf8(L""), status));
    EXPECT_EQ(status.kind, file_kind::directory);
    errno = 0;
    EXPECT_FALSE(status_of(folder.utf8(L"missing"), status));
    EXPECT_EQ(errno, ENOENT);

    boost::system::error_code error;
    const int out = open_for_writing(folder.utf8(L"five"), error);
    ASSERT_GE(out, 0) << error.message();
    ASSERT_TRUE(write_fully(out, "abcdefgh", 8));
    file_status times;
    // Each nanosecond value is a whole number of 100 ns FILETIME ticks (123456700 is 1234567
    // ticks), so it can come back exactly.
    times.accessed_seconds = 1500000000;
    times.accessed_nanoseconds = 250000000;
    times.modified_seconds = 1600000000;
    times.modified_nanoseconds = 123456700;
    ASSERT_TRUE(set_file_times(out, times));
    // The descriptor overload must see both the 8 bytes just written and the times just set.
    ASSERT_TRUE(status_of(out, status));
    EXPECT_EQ(status.size, 8u);
    EXPECT_EQ(status.modified_seconds, 1600000000);
    EXPECT_EQ(status.modified_nanoseconds, 123456700);
    ::_close(out);
    file_status again;
    ASSERT_TRUE(status_of(folder.utf8(L"five"), again));
    EXPECT_EQ(again.modified_seconds, 1600000000);
    // Reading by path after the descriptor is closed shows the times were kept, and that both ways
    // of asking name the same device.
    EXPECT_EQ(again.device, status.device);
}

TEST(windows_file_handle, opens_only_a_regular_file_and_hands_its_descriptor_on_when_moved) {
    test_folder folder;
    make_file(folder, L"data", "abc");
    file_status status;
    file_handle first = open_regular_for_reading(folder.utf8(L"data"), status);
    ASSERT_TRUE(first.is_open());
    EXPECT_EQ(status.size, 3u);
    const int descriptor = first.get();
    // After the move only second holds the descriptor: first reports closed, and second.get() is
    // the same number.
    file_handle second = std::move(first);
    EXPECT_FALSE(first.is_open());
    EXPECT_EQ(second.get(), descriptor);
    char byte = 0;
    EXPECT_TRUE(read_fully(second.get(), &byte, 1));
    EXPECT_EQ(byte, 'a');
    EXPECT_TRUE(second.close());
    EXPECT_FALSE(second.is_open());

    // A directory is refused by the regular-file open.
    EXPECT_FALSE(open_regular_for_reading(folder.utf8(L""), status).is_open());
    errno = 0;
    EXPECT_FALSE(open_for_reading(folder.utf8(L"missing")).is_open());
    EXPECT_EQ(errno, ENOENT);
}

TEST(windows_file_stream, seeks_writes_and_truncates_past_four_gibibytes) {
    test_folder folder;
    std::FILE* stream = open_stream(folder, L"stream", L"w+b");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, stream), 10u);
    ASSERT_EQ(std::fflush(stream), 0);
    std::uint64_t size = 0;
    EXPECT_TRUE(stream_file_size(stream, size));
    EXPECT_EQ(size, 10u);
    // Seek to 3, then skip 4 more, gives position 7, where the byte is '7'.
    EXPECT_TRUE(seek_stream(stream, 3));
    EXPECT_TRUE(skip_in_stream(stream, 4));
    EXPECT_EQ(stream_position(stream), 7);
    EXPECT_EQ(std::fgetc(stream), '7');

    // 2^32 + 5 = 4294967301 is beyond a 32-bit long, which is what long is on Windows, so only
    // 64-bit offsets reach it.
    const std::uint64_t past_long = (std::uint64_t{1} << 32) + 5;
    ASSERT_TRUE(seek_stream(stream, past_long));
    EXPECT_EQ(stream_position(stream), static_cast<std::int64_t>(past_long));
    ASSERT_EQ(std::fputc('z', stream), 'z');
    ASSERT_EQ(std::fflush(stream), 0);
    EXPECT_TRUE(stream_file_size(stream, size));
    // One byte written at past_long makes the file past_long + 1 bytes long.
    EXPECT_EQ(size, past_long + 1);
    ASSERT_TRUE(seek_stream(stream, past_long));
    EXPECT_EQ(std::fgetc(stream), 'z');

    // Cutting to past_long - 1 drops the byte at past_long - 1 (part of the gap) as well as the
    // 'z'.
    EXPECT_TRUE(truncate_stream_file(stream, past_long - 1));
    EXPECT_TRUE(stream_file_size(stream, size));
    EXPECT_EQ(size, past_long - 1);
    // UINT64_MAX does not fit a signed 64-bit offset, so both calls must fail.
    EXPECT_FALSE(seek_stream(stream, UINT64_MAX));
    EXPECT_FALSE(truncate_stream_file(stream, UINT64_MAX));
    // Cutting to 4 leaves "0123" of the original ten bytes.
    EXPECT_TRUE(truncate_stream_file(stream, 4));
    std::fclose(stream);
    EXPECT_EQ(read_whole(folder, L"stream"), "0123");
}

TEST(windows_fd_io, reads_up_to_the_end_of_a_pipe_and_copies_input_larger_than_one_piece) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_NE(::CreatePipe(&read_end, &write_end, nullptr, 0), 0);
    // _open_osfhandle wraps each Win32 pipe handle in a CRT descriptor; _close on that descriptor
    // also closes the handle.
    const int reader = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    const int writer = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    std::thread writing([writer] {
        // Two writes: a reader that stopped at the first short read would miss the second.
        write_fully(writer, "abc", 3);
        // The pause lets the reader see "abc" alone before "de" arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_fully(writer, "de", 2);
        ::_close(writer);
    });
    char buffer[16] = {};
    // Closing the writer ends the input, so read_up_to returns 5 instead of waiting to fill all 16
    // bytes.
    EXPECT_EQ(read_up_to(reader, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    writing.join();
    ::_close(reader);

    test_folder folder;
    std::string contents;
    // Appends "0,1,2,..." until the text reaches 200000 bytes, so the copy needs more than one
    // read.
    for (int i = 0; contents.size() < 200000; ++i)
        contents += std::to_string(i) + ",";
    make_file(folder, L"source", contents);
    boost::system::error_code error;
    const int out = open_for_writing(folder.utf8(L"copy"), error);
    ASSERT_GE(out, 0) << error.message();
    const file_handle in = open_for_reading(folder.utf8(L"source"));
    ASSERT_TRUE(in.is_open());
    ASSERT_TRUE(copy_to_end(in.get(), out));
    ::_close(out);
    EXPECT_EQ(read_whole(folder, L"copy"), contents);

    const file_handle again = open_for_reading(folder.utf8(L"source"));
    // The "kept:" prefix shows that read_to_end appends to what the string already holds.
    std::string read = "kept:";
    ASSERT_TRUE(read_to_end(again.get(), read));
    EXPECT_EQ(read, "kept:" + contents);
    // A descriptor that cannot be read is an error, not an empty input.
    EXPECT_FALSE(read_to_end(-1, read));
    const file_handle third = open_for_reading(folder.utf8(L"source"));
    // An unusable destination also makes the copy fail.
    EXPECT_FALSE(copy_to_end(third.get(), -1));
}

TEST(windows_fd_io, a_write_at_an_offset_leaves_the_position_and_fills_the_gap_with_zeros) {
    test_folder folder;
    make_file(folder, L"file", "abc");
    std::FILE* stream = open_stream(folder, L"file", L"r+b");
    ASSERT_NE(stream, nullptr);
    const int descriptor = stream_descriptor(stream);
    // Writing at 5 in a 3-byte file leaves bytes 3 and 4 as zeros, giving "abc\0\0xy", seven
    // bytes.
    ASSERT_TRUE(write_fully_at(descriptor, "xy", 2, 5));
    // The positioned write must not move the shared file position, which is still 0.
    EXPECT_EQ(::_lseeki64(descriptor, 0, SEEK_CUR), 0);
    errno = 0;
    // An offset this large is refused with EFBIG.
    EXPECT_FALSE(write_fully_at(descriptor, "z", 1, UINT64_MAX));
    EXPECT_EQ(errno, EFBIG);
    std::fclose(stream);
    EXPECT_EQ(read_whole(folder, L"file"), std::string("abc\0\0xy", 7));
}

}  // namespace
