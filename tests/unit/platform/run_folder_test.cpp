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
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using quelno::platform::replacing_file;
using quelno::platform::run_folder;
using test_support::read_file;
using test_support::temp_folder;

fs::perms bits(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

std::size_t entries_in(const std::string& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++count;
    return count;
}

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

// The temporary folder's owner, or anyone who may write it without the
// sticky bit, could rename the run folder and put a link in its place: such a
// folder gets no run folder, and its look-alikes of run folders are not
// touched either.
TEST(run_folder, is_made_only_where_no_other_user_can_rearrange_the_folder) {
    temp_folder shared;
    const std::string parent = shared.make_folder("tmp");
    const std::string abandoned = shared.make_folder("tmp/brennamor-run-killed");
    fs::permissions(abandoned, fs::perms::owner_all, fs::perm_options::replace);
    boost::system::error_code error;
    for (const fs::perms mode : {fs::perms(0777), fs::perms(0770)}) {
        SCOPED_TRACE(std::to_string(static_cast<unsigned>(mode)));
        fs::permissions(parent, mode, fs::perm_options::replace);
        run_folder run;
        quelno::platform::trust_verdict refusal;
        EXPECT_FALSE(run.create(parent, error, &refusal));
        EXPECT_EQ(error.value(), EACCES);
        EXPECT_EQ(refusal.refusal, quelno::platform::trust_refusal::folder_open_to_others);
        EXPECT_FALSE(run.exists());
        EXPECT_EQ(quelno::platform::remove_abandoned_run_folders(parent), 0u);
        EXPECT_EQ(entries_in(parent), 1u);
    }
    // Shared but sticky, as /tmp: each user renames only their own entries.
    fs::permissions(parent, fs::perms(01777), fs::perm_options::replace);
    EXPECT_EQ(quelno::platform::remove_abandoned_run_folders(parent), 1u);
    run_folder run;
    ASSERT_TRUE(run.create(parent, error)) << error.message();
    EXPECT_EQ(fs::path(run.path()).parent_path().string(), parent);
    EXPECT_EQ(bits(run.path()), fs::perms::owner_all);
}

TEST(run_folder, is_refused_in_a_folder_of_another_user) {
    if (::geteuid() != 0)
        SKIP_OR_FAIL_UNDER_CI() << "needs root, to give the folder another owner";
    temp_folder shared;
    const std::string parent = shared.make_folder("tmp");
    ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    // Sticky does not help against the folder's owner.
    for (const fs::perms mode : {fs::perms(0755), fs::perms(01777)}) {
        fs::permissions(parent, mode, fs::perm_options::replace);
        run_folder run;
        boost::system::error_code error;
        quelno::platform::trust_verdict refusal;
        EXPECT_FALSE(run.create(parent, error, &refusal));
        EXPECT_EQ(refusal.refusal, quelno::platform::trust_refusal::folder_of_another_user);
        EXPECT_EQ(refusal.owner, 65534u);
        EXPECT_EQ(entries_in(parent), 0u);
    }
}

// A run makes its folder without the write bit and gives it the bit once the
// folder is locked: a folder without the bit and without a lock may be one a
// concurrent run has just made, and is left to it, unless it is older than
// a run takes from making to locking by far.
TEST(run_folder, a_folder_not_yet_locked_by_its_run_is_left_alone_while_young) {
    temp_folder shared;
    const std::string parent = shared.make_folder("tmp");
    const std::string unborn = shared.make_folder("tmp/brennamor-run-unborn");
    fs::permissions(unborn, fs::perms(0500), fs::perm_options::replace);
    EXPECT_EQ(quelno::platform::remove_abandoned_run_folders(parent), 0u);
    EXPECT_TRUE(fs::exists(unborn));
    // Taken for one left by a run killed before its lock once its change time is that old.
    EXPECT_EQ(quelno::platform::remove_abandoned_run_folders(parent, std::chrono::seconds(0)), 1u);
    EXPECT_FALSE(fs::exists(unborn));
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
