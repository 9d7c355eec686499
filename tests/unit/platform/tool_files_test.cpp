// What the publisher's tools ask of the platform: whole-file mappings, the
// data stretches of sparse files, what a release records of a game folder's
// entries, and private work folders.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quelno/platform/file_handle.h"
#include "quelno/platform/file_mapping.h"
#include "quelno/platform/shipped_files.h"
#include "quelno/platform/sparse_files.h"
#include "quelno/platform/unique_folder.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/temp_folder.h"

namespace {

namespace platform = quelno::platform;
using test_support::temp_folder;

// The handle is closed at the end of the inner scope, before any byte is read, so matching
// contents show the mapping does not rely on the descriptor staying open. The size of three pages
// plus 17 bytes also checks that the partly filled last page is mapped to its end.
TEST(file_mapping, maps_every_byte_and_outlives_the_descriptor) {
    temp_folder folder;
    // More than a page, not a whole number of them.
    const std::string contents = test_support::byte_pattern(3 * platform::memory_page_size() + 17);
    const std::string path = folder.make_file("input.bin", contents);
    platform::file_mapping mapping;
    {
        platform::file_handle file = platform::open_for_reading(path);
        ASSERT_TRUE(file.is_open());
        ASSERT_TRUE(mapping.map(file.get())) << std::strerror(errno);
    }
    ASSERT_TRUE(mapping.is_mapped());
    ASSERT_EQ(mapping.size(), contents.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.data()), mapping.size()), contents);

    // A move hands the mapping over and leaves the source reporting unmapped with size 0. reset()
    // on the new owner then unmaps it.
    platform::file_mapping moved = std::move(mapping);
    EXPECT_FALSE(mapping.is_mapped());
    EXPECT_EQ(mapping.size(), 0u);
    EXPECT_EQ(std::memcmp(moved.data(), contents.data(), contents.size()), 0);
    moved.reset();
    EXPECT_FALSE(moved.is_mapped());
}

// is_mapped() is true and data() is not null for a zero-length file, so callers should judge
// success by map()'s result and not by data() or size().
TEST(file_mapping, an_empty_file_is_an_empty_view_that_is_not_null) {
    temp_folder folder;
    platform::file_handle file = platform::open_for_reading(folder.make_file("empty"));
    platform::file_mapping mapping;
    ASSERT_TRUE(mapping.map(file.get()));
    EXPECT_TRUE(mapping.is_mapped());
    EXPECT_NE(mapping.data(), nullptr);
    EXPECT_EQ(mapping.size(), 0u);
}

// A failed map sets errno and leaves the mapping unmapped: a directory descriptor gives EINVAL,
// and -1 gives EBADF.
TEST(file_mapping, what_is_no_regular_file_or_no_descriptor_is_refused) {
    temp_folder folder;
    platform::file_handle directory(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory.is_open());
    platform::file_mapping mapping;
    EXPECT_FALSE(mapping.map(directory.get()));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(mapping.is_mapped());
    EXPECT_FALSE(mapping.map(-1));
    EXPECT_EQ(errno, EBADF);
}

// The string is built with size(), so the check fails if the 10-byte size of "first file" outlived
// the remap to the 6-byte "second".
TEST(file_mapping, a_new_mapping_replaces_the_old_one) {
    temp_folder folder;
    platform::file_handle first = platform::open_for_reading(folder.make_file("a", "first file"));
    platform::file_handle second = platform::open_for_reading(folder.make_file("b", "second"));
    platform::file_mapping mapping;
    ASSERT_TRUE(mapping.map(first.get()));
    ASSERT_TRUE(mapping.map(second.get()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.data()), mapping.size()), "second");
}

// The file is 64 blocks of 64 KiB, 4 MiB in all, with data written only at block 0 and block 32.
// The checks allow a file system to round extents or to report holes as data.
TEST(sparse_files, the_holes_of_a_sparse_file_are_left_out) {
    temp_folder folder;
    const std::string path = folder / "sparse";
    const std::size_t block = 1 << 16;
    const std::uint64_t size = 64 * block;
    {
        platform::file_handle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.is_open());
        const std::string data(block, 'x');
        ASSERT_EQ(::pwrite(file.get(), data.data(), data.size(), 0), static_cast<ssize_t>(block));
        ASSERT_EQ(::pwrite(file.get(), data.data(), data.size(), 32 * block), static_cast<ssize_t>(block));
        // Extending with ftruncate writes nothing, so blocks 33 to 63 are a trailing hole on file
        // systems that keep holes.
        ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size)), 0);
    }
    platform::file_handle file = platform::open_for_reading(path);
    const auto extents = platform::data_extents(file.get(), size);
    ASSERT_FALSE(extents.empty());
    // In order, apart, within the file; both written blocks inside one.
    std::uint64_t previous_end = 0;
    bool first_covered = false, second_covered = false;
    // Each extent is a half-open [begin, end) pair. previous_end checks that the extents come in
    // order and do not overlap.
    for (const auto& [begin, end] : extents) {
        EXPECT_LE(previous_end, begin);
        EXPECT_LT(begin, end);
        EXPECT_LE(end, size);
        previous_end = end;
        first_covered |= begin == 0 && end >= block;
        second_covered |= begin <= 32 * block && end >= 33 * block;
    }
    EXPECT_TRUE(first_covered);
    EXPECT_TRUE(second_covered);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // st_blocks counts 512-byte units. Two written 64 KiB blocks take 256 units (131072 bytes),
    // far under the 2 MiB that size / 2 gives, so the stricter checks run only where holes were
    // kept.
    if (static_cast<std::uint64_t>(status.st_blocks) * 512 < size / 2) {
        // The file system keeps holes: the last 31 blocks are one and are not listed.
        EXPECT_LE(extents.back().second, 40 * block);
        EXPECT_GE(extents.size(), 2u);
    }
}

// A size of 0 yields no extents. A 10000-byte file without holes yields a single extent ending at
// exactly 10000, not rounded up to a block.
TEST(sparse_files, an_empty_file_has_no_data_and_a_plain_one_is_whole) {
    temp_folder folder;
    platform::file_handle empty = platform::open_for_reading(folder.make_file("empty"));
    EXPECT_TRUE(platform::data_extents(empty.get(), 0).empty());
    const std::string plain_path = folder.make_file("plain", test_support::byte_pattern(10000));
    platform::file_handle plain = platform::open_for_reading(plain_path);
    const auto extents = platform::data_extents(plain.get(), 10000);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0], (std::pair<std::uint64_t, std::uint64_t>{0, 10000}));
}

// Each pass reuses the same name, and chmod sets the bits after creation, so the creation mode
// plays no part. Each of the four modes is returned unchanged from the path and the status filled
// by status_of.
TEST(shipped_files, a_file_ships_with_its_own_permission_bits) {
    temp_folder folder;
    for (const mode_t mode : {0644, 0755, 0600, 0750}) {
        const std::string path = folder.make_file("game.exe");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        platform::file_status status;
        ASSERT_TRUE(platform::status_of(path, status));
        EXPECT_EQ(platform::shipped_permission_bits(path, status), mode);
    }
}

// The link's target does not exist, so the kind must come from the link itself. A missing path
// gets a text of its own and is not reported as a failure.
TEST(shipped_files, special_entries_are_named_for_what_they_are) {
    temp_folder folder;
    const std::string link = folder / "link";
    ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
    EXPECT_STREQ(platform::kind_of_special_entry(link), "a symbolic link");
    const std::string pipe = folder / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_STREQ(platform::kind_of_special_entry(pipe), "a pipe");
    EXPECT_STREQ(platform::kind_of_special_entry("/dev/null"), "a device");

    const std::string socket_path = folder / "socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array, and memcpy copies size() + 1 bytes, so the path and its
    // terminator must fit in it.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // bind creates the socket entry in the folder, and the entry stays after the listener is
    // closed. That entry is all the kind check needs.
    const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(listener);
    ASSERT_TRUE(bound) << std::strerror(errno);
    EXPECT_STREQ(platform::kind_of_special_entry(socket_path), "a socket");
    EXPECT_STREQ(platform::kind_of_special_entry(folder / "missing"), "not a file or folder");
}

// Each call adds exactly six characters to the prefix and makes a 0700 folder. It returns an empty
// string on failure, with errno set.
TEST(unique_folder, each_call_makes_a_new_private_folder) {
    temp_folder folder;
    const std::string prefix = folder / ".work-";
    const std::string first = platform::make_unique_folder(prefix);
    const std::string second = platform::make_unique_folder(prefix);
    ASSERT_FALSE(first.empty()) << std::strerror(errno);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    for (const std::string& made : {first, second}) {
        EXPECT_EQ(made.substr(0, prefix.size()), prefix);
        EXPECT_EQ(made.size(), prefix.size() + 6);
        struct stat status {};
        ASSERT_EQ(::stat(made.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    // errno is cleared first, so the ENOENT check can pass only if the failing call set it.
    errno = 0;
    EXPECT_EQ(platform::make_unique_folder(folder / "missing/.work-"), "");
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
