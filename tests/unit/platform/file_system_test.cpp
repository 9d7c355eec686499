// The file-system seam: what a caller sees of folders, files, descriptors and
// the running program, including the answers for what is missing or odd.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/file_stream.h"
#include "quelno/platform/files.h"
#include "quelno/platform/folder_listing.h"
#include "quelno/platform/process.h"
#include "quelno/platform/replacing_file.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace platform = quelno::platform;
using platform::file_kind;
using test_support::read_file;
using test_support::temp_folder;

// Bytewise order puts "B.torrent" before "a", because an uppercase letter's byte is lower than any
// lowercase one. The two names differing only in case are both listed. Both links are reported as
// links, the dangling one too, so no entry is followed.
TEST(list_folder, names_every_entry_once_sorted_bytewise_with_links_as_links) {
    temp_folder folder;
    folder.make_file("b.torrent", "x");
    folder.make_file("B.torrent", "x");
    folder.make_file("a", "x");
    folder.make_folder("c");
    fs::create_symlink(folder / "a", folder / "link-to-file");
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    std::vector<platform::folder_entry> entries;
    ASSERT_TRUE(platform::list_folder(folder.path(), entries));
    std::vector<std::pair<std::string, file_kind>> seen;
    for (const auto& entry : entries)
        seen.emplace_back(entry.name, entry.kind);
    const std::vector<std::pair<std::string, file_kind>> expected = {
        {"B.torrent", file_kind::file}, {"a", file_kind::file},      {"b.torrent", file_kind::file},
        {"c", file_kind::directory},    {"dangling", file_kind::link}, {"link-to-file", file_kind::link}};
    EXPECT_EQ(seen, expected);
}

TEST(list_folder, a_missing_folder_is_an_error_with_nothing_listed) {
    temp_folder folder;
    // Filled beforehand, to show that a failed listing clears what the vector held.
    std::vector<platform::folder_entry> entries = {{"stale", file_kind::file}};
    // Cleared so the ENOENT checked below can only come from this call.
    errno = 0;
    EXPECT_FALSE(platform::list_folder(folder / "missing", entries));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(entries.empty());
    // A file is no folder either.
    EXPECT_FALSE(platform::list_folder(folder.make_file("plain", "x"), entries));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(free_space, is_known_for_a_folder_and_an_error_for_a_missing_path) {
    temp_folder folder;
    boost::system::error_code error;
    // A real folder gives a positive amount and clears the error.
    EXPECT_GT(platform::free_space(folder.path(), error), 0u);
    EXPECT_FALSE(error) << error.message();
    // A path missing two levels deep gives zero and ENOENT, not the space of some parent that
    // exists.
    EXPECT_EQ(platform::free_space(folder / "missing/deeper", error), 0u);
    EXPECT_EQ(error.value(), ENOENT);
}

TEST(replacing_file, a_rename_that_fails_leaves_the_target_and_no_temporary) {
    temp_folder folder;
    // A folder with something in it cannot be renamed over.
    const std::string target = folder.make_folder("target");
    folder.make_file("target/kept", "old");
    boost::system::error_code error;
    platform::replacing_file result;
    // Opening succeeds even though the target is a folder: nothing is renamed onto it until
    // commit.
    ASSERT_TRUE(result.open(target, platform::default_file_mode, error)) << error.message();
    ASSERT_TRUE(platform::write_fully(result.descriptor(), "new", 3));
    EXPECT_FALSE(result.commit(error));
    // Either error is accepted, since the rename over a non-empty folder may report either one.
    EXPECT_TRUE(error == boost::system::errc::is_a_directory || error == boost::system::errc::directory_not_empty)
        << error.message();
    EXPECT_EQ(read_file(folder / "target/kept"), "old");
    std::vector<platform::folder_entry> entries;
    ASSERT_TRUE(platform::list_folder(folder.path(), entries));
    // Only the target is left: the failed commit removed its temporary.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "target");
}

TEST(file_handle, closes_its_descriptor_once_and_hands_it_on_when_moved) {
    temp_folder folder;
    const std::string path = folder.make_file("data", "abc");
    int descriptor = -1;
    {
        platform::file_handle first = platform::open_for_reading(path);
        ASSERT_TRUE(first.is_open());
        descriptor = first.get();
        platform::file_handle second = std::move(first);
        // The moved-from handle no longer holds the descriptor, so it will not close it a second
        // time.
        EXPECT_FALSE(first.is_open());
        EXPECT_EQ(second.get(), descriptor);
        char byte = 0;
        EXPECT_TRUE(platform::read_fully(second.get(), &byte, 1));
        EXPECT_EQ(byte, 'a');
    }
    errno = 0;
    // After both handles have gone out of scope, the descriptor number is closed, so F_GETFD fails
    // with EBADF.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(platform::open_for_reading(folder / "missing").is_open());
}

TEST(file_handle, only_a_regular_file_opens_as_one_and_a_fifo_does_not_block) {
    temp_folder folder;
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    platform::file_status status;
    errno = 0;
    // Reaching the next line at all shows that opening a fifo with no writer did not wait for one.
    // A fifo is refused with EINVAL.
    EXPECT_FALSE(platform::open_regular_for_reading(fifo, status).is_open());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(platform::open_regular_for_reading(folder.path(), status).is_open());

    const std::string file = folder.make_file("file", "12345");
    // chmod is not masked by the umask, so the 0640 read back below is exactly what was set.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const platform::file_handle opened = platform::open_regular_for_reading(file, status);
    ASSERT_TRUE(opened.is_open());
    EXPECT_EQ(status.kind, file_kind::file);
    EXPECT_EQ(status.size, 5u);
    EXPECT_EQ(status.permission_bits, 0640);
}

TEST(file_status, tells_a_sparse_file_and_a_link_from_what_it_names) {
    temp_folder folder;
    const std::string sparse = folder / "sparse";
    {
        std::FILE* stream = std::fopen(sparse.c_str(), "wb");
        ASSERT_NE(stream, nullptr);
        // Extending by truncation to 64 MiB (64 << 20 = 67108864 bytes) writes no data. The file
        // system therefore allocates less than its size.
        EXPECT_TRUE(platform::truncate_stream_file(stream, 64u << 20));
        std::fclose(stream);
    }
    platform::file_status status;
    ASSERT_TRUE(platform::status_of(sparse, status));
    EXPECT_EQ(status.size, 64u << 20);
    EXPECT_LT(status.allocated, status.size);

    fs::create_symlink(sparse, folder / "link");
    // The third argument, false, reports the link itself. The default, seen just after, follows it
    // to the file.
    ASSERT_TRUE(platform::status_of(folder / "link", status, false));
    EXPECT_EQ(status.kind, file_kind::link);
    ASSERT_TRUE(platform::status_of(folder / "link", status));
    EXPECT_EQ(status.kind, file_kind::file);
    EXPECT_FALSE(platform::status_of(folder / "missing", status));
}

TEST(file_stream, seeks_sizes_and_truncates_past_what_long_holds_and_refuses_what_no_offset_holds) {
    temp_folder folder;
    const std::string path = folder / "stream";
    std::FILE* stream = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, stream), 10u);
    ASSERT_EQ(std::fflush(stream), 0);
    std::uint64_t size = 0;
    EXPECT_TRUE(platform::stream_file_size(stream, size));
    EXPECT_EQ(size, 10u);
    // Seeking to 3 and skipping 4 lands on 7, so the next byte read is '7'.
    EXPECT_TRUE(platform::seek_stream(stream, 3));
    EXPECT_TRUE(platform::skip_in_stream(stream, 4));
    EXPECT_EQ(platform::stream_position(stream), 7);
    EXPECT_EQ(std::fgetc(stream), '7');
    // 2^32 + 5 = 4294967301, an offset that a 32-bit long cannot hold.
    const std::uint64_t past_long = (std::uint64_t{1} << 32) + 5;
    EXPECT_TRUE(platform::truncate_stream_file(stream, past_long));
    EXPECT_TRUE(platform::stream_file_size(stream, size));
    EXPECT_EQ(size, past_long);
    EXPECT_TRUE(platform::seek_stream(stream, past_long - 1));
    EXPECT_EQ(platform::stream_position(stream), static_cast<std::int64_t>(past_long - 1));
    // UINT64_MAX is larger than any signed 64-bit file offset, so both calls must refuse it rather
    // than wrap.
    EXPECT_FALSE(platform::seek_stream(stream, UINT64_MAX));
    EXPECT_FALSE(platform::truncate_stream_file(stream, UINT64_MAX));
    std::fclose(stream);
}

TEST(fd_io, reads_up_to_the_end_and_copies_input_larger_than_one_piece) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&ends] {
        // Two writes: a reader that stopped at the first short read would miss the second.
        platform::write_fully(ends[1], "abc", 3);
        // The pause makes the first read likely to return only "abc". Five bytes then shows that
        // read_up_to kept reading until the writer closed its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        platform::write_fully(ends[1], "de", 2);
        ::close(ends[1]);
    });
    char buffer[16] = {};
    EXPECT_EQ(platform::read_up_to(ends[0], buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    writer.join();
    ::close(ends[0]);

    temp_folder folder;
    std::string contents;
    // Builds "0,1,2,..." past 200000 bytes, so the copy cannot be done in a single piece.
    for (int i = 0; contents.size() < 200000; ++i)
        contents += std::to_string(i) + ",";
    const std::string source = folder.make_file("source", contents);
    const platform::file_handle in = platform::open_for_reading(source);
    platform::replacing_file out;
    boost::system::error_code error;
    ASSERT_TRUE(out.open(folder / "copy", platform::default_file_mode, error));
    ASSERT_TRUE(platform::copy_to_end(in.get(), out.descriptor()));
    ASSERT_TRUE(out.commit(error)) << error.message();
    EXPECT_EQ(read_file(folder / "copy"), contents);

    const platform::file_handle again = platform::open_for_reading(source);
    // read_to_end appends: the prefix must survive ahead of the file's contents.
    std::string read = "kept:";
    ASSERT_TRUE(platform::read_to_end(again.get(), read));
    EXPECT_EQ(read, "kept:" + contents);
    // A descriptor that cannot be read is an error, not an empty input.
    EXPECT_FALSE(platform::read_to_end(-1, read));
    // A fresh handle, so the failure below comes from the bad output descriptor and not from a
    // source already read to its end.
    const platform::file_handle third = platform::open_for_reading(source);
    EXPECT_FALSE(platform::copy_to_end(third.get(), -1));
}

TEST(fd_io, a_write_at_an_offset_leaves_the_position_and_fills_the_gap_with_zeros) {
    temp_folder folder;
    const std::string path = folder.make_file("file", "abc");
    std::FILE* stream = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(stream, nullptr);
    const int descriptor = platform::stream_descriptor(stream);
    // Writing 2 bytes at offset 5 into the 3-byte file leaves bytes 3 and 4 as zeros, giving the 7
    // bytes checked at the end.
    ASSERT_TRUE(platform::write_fully_at(descriptor, "xy", 2, 5));
    // The descriptor's own position stays at 0 after the write at an offset.
    EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), 0);
    errno = 0;
    // An offset of UINT64_MAX fails with EFBIG.
    EXPECT_FALSE(platform::write_fully_at(descriptor, "z", 1, UINT64_MAX));
    EXPECT_EQ(errno, EFBIG);
    std::fclose(stream);
    EXPECT_EQ(read_file(path), std::string("abc\0\0xy", 7));
}

TEST(process, knows_its_own_executable_and_finds_itself_in_the_process_list) {
    const std::string path = platform::executable_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // The running test binary is named platform_tests, so that is the name looked for in the
    // process list too.
    EXPECT_EQ(fs::path(path).filename(), "platform_tests");
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_GE(platform::count_processes_named("platform_tests"), 1);
    EXPECT_EQ(platform::count_processes_named("no-such-program-brennamor"), 0);
}

}  // namespace
