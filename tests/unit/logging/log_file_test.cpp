#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
    for (int i = 0; i < 256; ++i)
        file.write("line\r\n", 6);
    ASSERT_EQ(file.line_index().size(), 2u);
    EXPECT_EQ(file.line_index()[0], 0);
    EXPECT_EQ(file.line_index()[1], 256 * 6);

    // Many lines in one write are indexed the same way as line by line.
    std::string block;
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

// The device under the log: fopen's modes, on either system's files.
std::string read_all(quelno::logging::base_fs_file& file) {
    std::string text(64, '\0');
    text.resize(file.read(text.data(), text.size()));
    return text;
}

TEST_F(log_file_fixture, device_appends_at_the_end_whatever_was_sought) {
    using namespace quelno::logging;
    const std::string name = folder / "append.log";
    base_fs_file* file = device.open(name.c_str(), open_create, access_read_write);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->write("first", 5), 5u);
    device.close(file);

    file = device.open(name.c_str(), open_append, access_read_write);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->seek(0, seek_begin));
    EXPECT_EQ(file->write("second", 6), 6u);
    EXPECT_EQ(file->tell(), 11);
    ASSERT_TRUE(file->seek(2, seek_begin));
    EXPECT_EQ(read_all(*file), "rstsecond");
    device.close(file);
    EXPECT_EQ(test_support::read_file(name), "firstsecond");
}

TEST_F(log_file_fixture, device_creates_anew_and_opens_only_existing_files_for_update) {
    using namespace quelno::logging;
    const std::string name = folder / "replaced.log";
    folder.make_file("replaced.log", "older and longer contents");
    base_fs_file* file = device.open(name.c_str(), open_create, access_write);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->tell(), 0);
    EXPECT_EQ(file->write("new", 3), 3u);
    device.close(file);
    EXPECT_EQ(test_support::read_file(name), "new");

    file = device.open(name.c_str(), open_existing, access_read_write);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->seek(-1, seek_end));
    EXPECT_EQ(file->write("W", 1), 1u);
    ASSERT_TRUE(file->seek(0, seek_begin));
    EXPECT_EQ(read_all(*file), "neW");
    device.close(file);

    const std::string missing = folder / "missing.log";
    EXPECT_EQ(device.open(missing.c_str(), open_existing, access_read_write), nullptr);
    EXPECT_EQ(device.open(missing.c_str(), open_existing, access_read), nullptr);
    EXPECT_FALSE(device.erase(missing.c_str()));
}

TEST_F(log_file_fixture, device_file_can_be_read_and_removed_while_it_is_written) {
    using namespace quelno::logging;
    const std::string name = folder / "shared.log";
    base_fs_file* writer = device.open(name.c_str(), open_append, access_read_write);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->write("line\n", 5), 5u);
    writer->flush();

    base_fs_file* reader = device.open(name.c_str(), open_existing, access_read);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(read_all(*reader), "line\n");
    device.close(reader);
    EXPECT_EQ(test_support::read_file(name), "line\n");

    EXPECT_TRUE(device.erase(name.c_str()));
    device.close(writer);
    EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(stream_mode, maps_access_and_open_mode) {
    using namespace quelno::logging;
    EXPECT_STREQ(stream_mode(open_create, access_write), "wb");
    EXPECT_STREQ(stream_mode(open_create, access_read), "rb");
    EXPECT_STREQ(stream_mode(open_create, access_read_write), "wb+");
    EXPECT_STREQ(stream_mode(open_existing, access_read_write), "rb+");
    EXPECT_STREQ(stream_mode(open_append, access_read_write), "ab+");
}

}  // namespace
