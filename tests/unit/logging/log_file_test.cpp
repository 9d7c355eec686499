/*
 * Tests log_file writing through a system_fs_device backed by an allocator that forwards to malloc
 * and free, in a fresh temporary folder per test. The cases cover creating missing folders,
 * replacing an older log, taking writes when the file cannot open, the index of line starts,
 * copying to another name or to its own, and the fopen mode strings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quelno/logging/log_file.h"
#include "tests/support/temp_folder.h"

namespace {

class heap final : public quelno::logging::base_allocator {
public:
    void* allocate(std::uint32_t size) override { return std::malloc(size); }
    void deallocate(void* pointer) override { std::free(pointer); }
};

struct log_file_fixture : testing::Test {
    test_support::temp_folder folder;
    heap allocator;
    quelno::logging::system_fs_device device{allocator};
};

// The inner block closes the first log before the second opens the same name. Only "second\r\n"
// remains, so opening replaces the earlier contents.
TEST_F(log_file_fixture, creates_missing_folders_and_replaces_an_older_log) {
    const std::string name = folder / "a/b/brennamor_updater_ann.log";
    {
        quelno::logging::log_file first(device, allocator, name.c_str());
        ASSERT_TRUE(first.is_open());
        first.write("first run\r\n", 11);
        first.flush();
    }
    quelno::logging::log_file second(device, allocator, name.c_str());
    second.write("second\r\n", 8);
    second.flush();
    EXPECT_EQ(test_support::read_file(name), "second\r\n");
}

TEST_F(log_file_fixture, an_unopenable_log_takes_writes_and_copies_without_failing) {
    // A regular file named blocker stands where a folder is needed, so the open fails. Writes and
    // copy_to are still accepted, and bytes_written stays 0.
    folder.make_file("blocker", "x");
    const std::string name = folder / "blocker/inside.log";
    quelno::logging::log_file file(device, allocator, name.c_str());
    EXPECT_FALSE(file.is_open());
    file.write("lost\n", 5);
    file.copy_to((folder / "copy.log").c_str());
    EXPECT_EQ(file.bytes_written(), 0u);
}

TEST_F(log_file_fixture, indexes_every_256th_line_start_up_to_4096_entries) {
    const std::string name = folder / "index.log";
    quelno::logging::log_file file(device, allocator, name.c_str());
    // 256 six-byte lines index line starts 0 and 256 and give offsets 0 and 1536.
    for (int i = 0; i < 256; ++i)
        file.write("line\r\n", 6);
    ASSERT_EQ(file.line_index().size(), 2u);
    EXPECT_EQ(file.line_index()[0], 0);
    EXPECT_EQ(file.line_index()[1], 256 * 6);

    // Many lines in one write are indexed the same way as line by line.
    std::string block;
    // 256*5000 two-byte lines put entry 2 at 1536+512=2048. Counting every 256th line would give
    // 5002 entries, but the index stops at 4096.
    for (int i = 0; i < 256 * 5000; ++i)
        block += "x\n";
    file.write(block.data(), block.size());
    EXPECT_EQ(file.line_index().size(), 4096u);
    EXPECT_EQ(file.line_index()[2], 256 * 6 + 256 * 2);
    EXPECT_EQ(file.lines_written(), 256u + 256u * 5000u);
}

TEST_F(log_file_fixture, copy_to_another_name_copies_and_to_its_own_name_only_flushes) {
    const std::string name = folder / "log/own.log";
    quelno::logging::log_file file(device, allocator, name.c_str());
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "0123456789\r\n";
    file.write(text.data(), text.size());
    // Copying to its own name only flushes, so the file holds the 3000*12 bytes written. The next
    // copy creates reports/deep.
    file.copy_to(name.c_str());
    EXPECT_EQ(test_support::read_file(name), text);

    const std::string copy = folder / "reports/deep/copy.log";
    file.copy_to(copy.c_str());
    EXPECT_EQ(test_support::read_file(copy), text);

    // The log goes on at its end after a copy.
    file.write("after\r\n", 7);
    file.flush();
    EXPECT_EQ(test_support::read_file(name), text + "after\r\n");
}

TEST(stream_mode, maps_access_and_open_mode) {
    using namespace quelno::logging;
    EXPECT_STREQ(stream_mode(open_create, access_write), "wb");
    // open_create with read-only access maps to "rb". It creates nothing unless write access is
    // asked for.
    EXPECT_STREQ(stream_mode(open_create, access_read), "rb");
    EXPECT_STREQ(stream_mode(open_create, access_read_write), "wb+");
    EXPECT_STREQ(stream_mode(open_existing, access_read_write), "rb+");
    EXPECT_STREQ(stream_mode(open_append, access_read_write), "ab+");
}

}  // namespace
