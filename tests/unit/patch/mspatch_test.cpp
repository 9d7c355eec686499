// The mspatch kind runs the apatch program beside the running executable (the
// build puts a copy beside this test) through the shell.

#include <gtest/gtest.h>

#include <filesystem>

#include "apatch_format.h"
#include "hostile_names.h"
#include "package/file_size_preset.h"
#include "package/patch_kinds.h"
#include "patch_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace brennamor;
using namespace patch_test;

// Success needs the new contents, no call to the retry callback, and no injected file in the temp
// folder or in the odd folder.
TEST(mspatch, paths_with_spaces_quotes_and_shell_characters_reach_apatch_intact) {
    test_support::temp_folder folder;
    captured_errors errors;
    const hostile_names names = shell_hostile_names();
    const std::string odd = folder.make_folder(names.folder);
    const std::string old_path = odd + "/" + names.old_file, new_path = odd + "/new", patch = odd + "/" + names.patch;
    const bytes old_data = make_data(30000, 21), new_data = edit(old_data, 22);
    write_file(old_path, old_data);
    write_file(new_path, new_data);
    std::string error;
    ASSERT_TRUE(patch_tools::make_apatch(old_path, new_path, patch, 3, error)) << error;
    const std::string target = odd + "/" + names.target;
    unsigned asked = 0;
    ASSERT_EQ(package::patch_result::applied,
              package::apply_mspatch(old_path.c_str(), patch.c_str(), target.c_str(), [&](unsigned) {
                  ++asked;
                  return false;
              }))
        << errors.last();
    EXPECT_EQ(new_data, read_file(target));
    EXPECT_EQ(0u, asked);
    EXPECT_FALSE(std::filesystem::exists(folder / names.injected_file));
    EXPECT_FALSE(std::filesystem::exists(odd + "/" + names.injected_file));
}

// The shell starts in a folder of its own, so relative paths must still name
// the files in ours.
TEST(mspatch, relative_paths_name_files_in_the_callers_folder) {
    test_support::temp_folder folder;
    captured_errors errors;
    const bytes old_data = make_data(20000, 24), new_data = edit(old_data, 25);
    write_file(folder / "old", old_data);
    write_file(folder / "new", new_data);
    std::string error;
    ASSERT_TRUE(patch_tools::make_apatch(folder / "old", folder / "new", folder / "patch", 3, error)) << error;
    // The working directory is restored before the assert, so a failed apply does not leave later
    // code in the temp folder.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    // An empty callback is passed, so nothing is asked on failure.
    const bool applied = package::apply_mspatch("old", "patch", "target", {}) == package::patch_result::applied;
    std::filesystem::current_path(before);
    ASSERT_TRUE(applied) << errors.last();
    EXPECT_EQ(new_data, read_file(folder / "target"));
}

TEST(mspatch, a_failing_apatch_is_retried_while_the_callback_says_so_then_reported) {
    test_support::temp_folder folder;
    captured_errors errors;
    write_file(folder / "old", make_data(100, 23));
    // Three bytes are not a valid apatch, so every run of the program fails.
    write_file(folder / "patch", {1, 2, 3});
    std::vector<unsigned> codes;
    EXPECT_EQ(package::patch_result::tool_failed,
              package::apply_mspatch((folder / "old").c_str(), (folder / "patch").c_str(), (folder / "target").c_str(),
                                     [&](unsigned code) {
                                         codes.push_back(code);
                                         // It answers true while fewer than three codes are
                                         // recorded, so there are two retries and three calls in
                                         // all, each with code 5.
                                         return codes.size() < 3;
                                     }));
    EXPECT_EQ((std::vector<unsigned>{5, 5, 5}), codes);
    EXPECT_NE(std::string::npos, errors.last().find("error running command \"")) << errors.last();
    // The message quotes both the program path ending in apatch and its first argument.
    EXPECT_NE(std::string::npos, errors.last().find("apatch\" \"")) << errors.last();
    EXPECT_NE(std::string::npos, errors.last().find("error code: 1")) << errors.last();
    // No target is left behind after the final failure.
    EXPECT_FALSE(std::filesystem::exists(folder / "target"));
}

TEST(file_size_preset, a_stream_that_cannot_be_resized_asks_then_reports) {
    test_support::temp_folder folder;
    captured_errors errors;
    const std::string path = folder.make_file("file", "abc");
    // Opened for reading only, so the file size cannot be changed.
    std::FILE* read_only = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, read_only);
    std::vector<unsigned> codes;
    EXPECT_FALSE(package::preset_file_size(read_only, 100, [&](unsigned code) {
        codes.push_back(code);
        // It returns true once, so the failure is retried once and reported on the second call,
        // both with code 0.
        return codes.size() < 2;
    }));
    std::fclose(read_only);
    EXPECT_EQ((std::vector<unsigned>{0, 0}), codes);
    EXPECT_EQ("cannot set file size", errors.last());

    std::FILE* writable = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(nullptr, writable);
    // From position 2, growing to 10 leaves the position at 2, while shrinking to 1 moves it to 1,
    // the new end; the file ends one byte long.
    std::fseek(writable, 2, SEEK_SET);
    EXPECT_TRUE(package::preset_file_size(writable, 10, {}));
    EXPECT_EQ(2, std::ftell(writable));
    EXPECT_TRUE(package::preset_file_size(writable, 1, {}));
    EXPECT_EQ(1, std::ftell(writable));
    std::fclose(writable);
    EXPECT_EQ(1u, std::filesystem::file_size(path));
}

}  // namespace
