// A result written beside its target replaces the target only at commit; a
// discarded or failed one leaves the target as it was and no temporary behind.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/replacing_file.h"
#include "test_folder.h"

namespace {

using namespace quelno::platform;
using windows_tests::test_folder;

// Reads the whole file as raw bytes, so no line-ending translation changes what the tests compare.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts only direct entries: 2 while a result is open (the target plus its temporary), 1 once it
// is committed or discarded.
std::size_t entries(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

TEST(windows_replacing_file, the_target_changes_only_at_commit) {
    test_folder folder;
    const auto target = folder.path() / L"game.dat";
    // The temporary stream is flushed and closed at the end of the statement, so the target holds
    // its old contents before open runs.
    std::ofstream(target, std::ios::binary) << "old contents";
    boost::system::error_code error;
    replacing_file result;
    ASSERT_TRUE(result.open(folder.utf8(L"game.dat"), default_file_mode, error)) << error.message();
    ASSERT_TRUE(write_fully(result.descriptor(), "new", 3));
    EXPECT_EQ(read_text(target), "old contents");
    // Writes so far went to the temporary beside the target, not into the target.
    EXPECT_EQ(entries(folder.path()), 2u);
    ASSERT_TRUE(result.commit(error)) << error.message();
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(entries(folder.path()), 1u);
    // After commit the replaced target reads back as 0666.
    EXPECT_EQ(permission_bits(folder.utf8(L"game.dat")), 0666);
}

TEST(windows_replacing_file, a_discarded_result_leaves_the_target_and_no_temporary) {
    test_folder folder;
    const auto target = folder.path() / L"game.dat";
    std::ofstream(target, std::ios::binary) << "old contents";
    boost::system::error_code error;
    {
        replacing_file result;
        ASSERT_TRUE(result.open(folder.utf8(L"game.dat"), default_file_mode, error));
        ASSERT_TRUE(write_fully(result.descriptor(), "partial", 7));
        // Not committed: the destructor discards it.
    }
    // Leaving scope uncommitted left the old contents and removed the temporary.
    EXPECT_EQ(read_text(target), "old contents");
    EXPECT_EQ(entries(folder.path()), 1u);
    replacing_file never_opened;
    // Committing a result that was never opened fails and sets error.
    EXPECT_FALSE(never_opened.commit(error));
    EXPECT_TRUE(error);
    // A read-only file reads as such.
    ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
    // The read-only attribute shows as 0444, with the write bits cleared; it is set back right
    // after.
    EXPECT_EQ(permission_bits(folder.utf8(L"game.dat")), 0444);
    ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    // A path that does not exist gives -1, not a mode.
    EXPECT_EQ(permission_bits(folder.utf8(L"missing")), -1);
}

}  // namespace
