// The heap-free file work of the crash path.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quelno/debug/report_files.h"
#include "tests/support/temp_folder.h"

namespace {

using quelno::debug::copy_file_contents;
using quelno::debug::make_parent_folders;
using test_support::read_file;
using test_support::temp_folder;

// Every missing folder along the path is created. The last component is taken as a file name and
// not made. An existing chain is accepted again.
TEST(report_files, parent_folders_are_made_level_by_level) {
    temp_folder folder;
    EXPECT_TRUE(make_parent_folders((folder / "a/b/c/report.dmp").c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "a/b/c"));
    EXPECT_FALSE(std::filesystem::exists(folder / "a/b/c/report.dmp"));
    EXPECT_TRUE(make_parent_folders((folder / "a/b/c/again.dmp").c_str()));  // already there
    folder.make_file("plain");
    // "plain" is a regular file, so no folder can be made beneath it, and the call fails.
    EXPECT_FALSE(make_parent_folders((folder / "plain/x/report.dmp").c_str()));
    // A path of more than 5000 characters is refused instead of being created.
    EXPECT_FALSE(make_parent_folders((std::string(5000, 'x') + "/report.dmp").c_str()));
}

TEST(report_files, a_copy_has_every_byte_and_replaces_what_was_there) {
    temp_folder folder;
    std::string contents;
    for (int i = 0; i < 10000; ++i)
        contents += static_cast<char>(i % 251);  // NULs included, more than one chunk
    const std::string from = folder.make_file("log", contents);
    // The destination starts at 20000 bytes and the source has 10000, so a copy that did not
    // truncate would leave trailing 'z' bytes and fail the comparison.
    const std::string to = folder.make_file("copy", std::string(20000, 'z'));
    EXPECT_TRUE(copy_file_contents(from.c_str(), to.c_str()));
    EXPECT_EQ(read_file(to), contents);
    // A missing source fails without leaving a destination file behind.
    EXPECT_FALSE(copy_file_contents((folder / "missing").c_str(), (folder / "copy2").c_str()));
    EXPECT_FALSE(std::filesystem::exists(folder / "copy2"));
    // The copy does not create the destination's folders; a path under folders that do not exist
    // fails.
    EXPECT_FALSE(copy_file_contents(from.c_str(), (folder / "no/such/folder").c_str()));
}

}  // namespace
