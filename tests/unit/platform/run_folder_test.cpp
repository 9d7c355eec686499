// The run's private folder and results written beside their targets: what
// other users of a shared temporary folder can and cannot do to them.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/replacing_file.h"
#include "quelno/platform/run_folder.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using quelno::platform::replacing_file;
using quelno::platform::run_folder;
using test_support::read_file;
using test_support::temp_folder;

fs::perms bits(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

TEST(run_folder, is_private_lives_with_the_run_and_only_abandoned_ones_of_ours_are_cleaned_up) {
    temp_folder shared;
    boost::system::error_code error;
    std::string path;
    {
        run_folder run;
        ASSERT_TRUE(run.create(shared / "made/on/demand", error)) << error.message();
        path = run.path();
        EXPECT_EQ(path.rfind(shared / "made/on/demand/brennamor-run-", 0), 0u);
        EXPECT_EQ(bits(path), fs::perms::owner_all);
        shared.make_file("made/on/demand/" + fs::path(path).filename().string() + "/inside/file", "x");
        EXPECT_TRUE(quelno::platform::is_inside_own_run_folder(path + "/inside/file"));
        EXPECT_FALSE(quelno::platform::is_inside_own_run_folder(path + "/../elsewhere"));
        // A live run's folder is passed over.
        EXPECT_EQ(quelno::platform::remove_abandoned_run_folders(shared / "made/on/demand"), 0u);
        EXPECT_TRUE(fs::exists(path + "/inside/file"));
    }
    EXPECT_FALSE(fs::exists(path));

    // Left by a killed run: removed. Look-alikes that are not private, or not
    // folders, stay; so does what lies behind a link inside a removed one.
    const std::string parent = shared.make_folder("tmp");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* abandoned = new run_folder;  // never destroyed: the process dies with it
        boost::system::error_code child_error;
        ::_exit(abandoned->create(parent, child_error) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string abandoned;
    for (const auto& entry : fs::directory_iterator(parent))
        abandoned = entry.path().string();
    const std::string kept = shared.make_file("kept.txt", "kept");
    fs::create_symlink(kept, abandoned + "/link");
    const std::string open_to_all = shared.make_folder("tmp/brennamor-run-public");
    fs::permissions(open_to_all, fs::perms(0755));
    const std::string file = shared.make_file("tmp/brennamor-run-a-file", "");
    EXPECT_FALSE(quelno::platform::is_inside_own_run_folder(open_to_all + "/x"));

    EXPECT_EQ(quelno::platform::remove_abandoned_run_folders(parent), 1u);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_EQ(read_file(kept), "kept");
    EXPECT_TRUE(fs::exists(open_to_all));
    EXPECT_TRUE(fs::exists(file));
}

TEST(replacing_file, the_target_changes_only_at_commit_with_the_bits_asked_and_a_link_there_is_replaced) {
    temp_folder folder;
    const std::string outside = folder.make_file("outside.txt", "someone else's");
    const std::string target = folder / "target";
    fs::create_symlink(outside, target);
    boost::system::error_code error;
    {
        replacing_file result;
        ASSERT_TRUE(result.open(target, 0755, error)) << error.message();
        ASSERT_EQ(::write(result.descriptor(), "new", 3), 3);
        EXPECT_TRUE(fs::is_symlink(target));  // nothing shows before commit
        ASSERT_TRUE(result.commit(error)) << error.message();
    }
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(bits(target), fs::perms(0755));
    EXPECT_EQ(read_file(outside), "someone else's");

    // Not committed: the target stays, and the temporary goes.
    {
        replacing_file result;
        ASSERT_TRUE(result.open(target, quelno::platform::default_file_mode, error));
        ASSERT_EQ(::write(result.descriptor(), "half", 4), 4);
    }
    EXPECT_EQ(read_file(target), "new");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path()))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

}  // namespace
