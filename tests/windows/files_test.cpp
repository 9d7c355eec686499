// Files and folders through the Windows backend: UTF-8 names at the interface
// land as the same UTF-16 names on disk, and what is not a regular file is refused.

#include <windows.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/files.h"
#include "test_folder.h"

namespace {

using namespace quelno::platform;
using windows_tests::test_folder;

// "Spielstände-ζ-游戏" written as UTF-16 the way Windows stores it.
const std::wstring non_ascii_name = L"Spielst\u00e4nde-\u03b6-\u6e38\u620f.dat";

TEST(windows_files, a_utf8_name_is_the_same_utf16_name_on_disk_and_reads_back) {
    test_folder folder;
    const std::string path = folder.utf8(non_ascii_name);
    boost::system::error_code error;
    ASSERT_TRUE(replace_file_contents(path, "abcdef", 6, error)) << error.message();
    // Found by its wide name, without the platform layer.
    EXPECT_NE(::GetFileAttributesW((folder.path() / non_ascii_name).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(regular_file_size(path, error), 6u);
    char start[4] = {};
    ASSERT_TRUE(read_file_start(path, start, 3, error));
    EXPECT_EQ(std::string(start), "abc");
    // Asking for more than there is fails rather than returning a short read.
    char all[10] = {};
    EXPECT_FALSE(read_file_start(path, all, sizeof all, error));
    EXPECT_EQ(query_path(path), path_kind::file);
    ASSERT_TRUE(remove_file(path, error));
    EXPECT_EQ(query_path(path), path_kind::missing);
    EXPECT_FALSE(remove_file(path, error));
    EXPECT_EQ(error.value(), ERROR_FILE_NOT_FOUND);
}

TEST(windows_files, replacing_contents_truncates_a_longer_file) {
    test_folder folder;
    const std::string path = folder.utf8(L"state.bin");
    boost::system::error_code error;
    ASSERT_TRUE(replace_file_contents(path, "0123456789", 10, error));
    ASSERT_TRUE(replace_file_contents(path, "xy", 2, error));
    EXPECT_EQ(regular_file_size(path, error), 2u);
}

TEST(windows_files, a_folder_is_not_opened_written_or_sized_as_a_file) {
    test_folder folder;
    const std::string path = folder.utf8(L"sub");
    ASSERT_TRUE(create_folders(path));
    boost::system::error_code error;
    EXPECT_EQ(open_for_writing(path, error), -1);
    EXPECT_TRUE(error);
    EXPECT_FALSE(replace_file_contents(path, "x", 1, error));
    regular_file_size(path, error);
    EXPECT_TRUE(error);
    EXPECT_EQ(query_path(path), path_kind::directory);
    EXPECT_FALSE(is_symbolic_link(path));
}

TEST(windows_files, create_folders_makes_every_missing_level_and_says_whether_it_made_one) {
    test_folder folder;
    const std::string deep = folder.utf8(L"a/\u00e9t\u00e9/c");
    bool created = false;
    ASSERT_TRUE(create_folders(deep, &created));
    EXPECT_TRUE(created);
    EXPECT_EQ(query_path(deep), path_kind::directory);
    ASSERT_TRUE(create_folders(deep, &created));
    EXPECT_FALSE(created);
    // A file in the way is not a folder.
    boost::system::error_code error;
    const std::string file = folder.utf8(L"plain");
    ASSERT_TRUE(replace_file_contents(file, "x", 1, error));
    EXPECT_FALSE(create_folders(file + "/below"));
    EXPECT_FALSE(create_folders(""));
}

TEST(windows_files, free_space_is_reported_for_a_folder_and_a_missing_one_is_an_error) {
    test_folder folder;
    boost::system::error_code error;
    EXPECT_GT(free_space(folder.utf8(L""), error), 0u);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(free_space(folder.utf8(L"missing/below"), error), 0u);
    EXPECT_TRUE(error);
}

TEST(windows_files, documents_folder_and_user_name_are_known) {
    const std::string documents = documents_folder();
    ASSERT_FALSE(documents.empty());
    EXPECT_EQ(documents[1], ':');
    EXPECT_FALSE(user_name().empty());
}

}  // namespace
