// Files and folders that the updater relies on while other users may be
// hostile: what is opened, what is refused and what the refusal says.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/trusted_files.h"
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using quelno::platform::file_handle;
using quelno::platform::trust_refusal;
using quelno::platform::trust_verdict;
using test_support::temp_folder;

constexpr uid_t other_uid = 65534;  // nobody

// An ASSERT inside a void helper returns only from the helper. A failed chmod is reported, but the
// calling test goes on.
void set_mode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// Holds everything one open attempt yields: whether a handle came back, the verdict, the error
// and, for files, the contents.
struct opened {
    bool open = false;
    trust_verdict verdict;
    boost::system::error_code error;
    std::string contents;
};

// The contents are read through the same descriptor that was checked, and the handle is closed
// when the function returns.
opened open_file(const std::string& path) {
    opened result;
    const file_handle file = quelno::platform::open_trusted_file(path, result.verdict, result.error);
    result.open = file.is_open();
    if (result.open) {
        EXPECT_TRUE(quelno::platform::read_to_end(file.get(), result.contents));
    }
    return result;
}

// Only the open flag is kept; the folder handle is closed at once.
opened open_folder(const std::string& path) {
    opened result;
    result.open = quelno::platform::open_trusted_folder(path, result.verdict, result.error).is_open();
    return result;
}

TEST(trusted_files, a_file_opens_only_when_no_other_user_could_have_written_it_or_its_folder) {
    temp_folder root;
    const std::string folder = root.make_folder("game");
    set_mode(folder, 0755);
    const std::string script = root.make_file("game/uninstall.bsc", "cmd( \"true\" )");
    set_mode(script, 0644);

    const opened good = open_file(script);
    EXPECT_TRUE(good.open) << good.error.message();
    EXPECT_TRUE(good.verdict.trusted());
    EXPECT_EQ(good.contents, "cmd( \"true\" )");

    // mode_seen is the file's mode in file refusals and the folder's mode in folder refusals, so
    // the verdict reports the bits of whichever entry was refused.
    struct refused_case {
        const char* what;
        mode_t file_mode;
        mode_t folder_mode;
        trust_refusal refusal;
        unsigned mode_seen;
        const char* text;  // a part of the refusal's description
    };
    // The folder cases keep the file at 0644, so the folder alone causes the refusal.
    const refused_case cases[] = {
        {"group may write the file", 0664, 0755, trust_refusal::file_open_to_others, 0664, "mode 0664"},
        {"others may write the file", 0646, 0755, trust_refusal::file_open_to_others, 0646, "mode 0646"},
        {"anyone may write the folder", 0644, 0777, trust_refusal::folder_open_to_others, 0777,
         "not sticky (mode 0777)"},
        {"the group may write the folder", 0644, 0775, trust_refusal::folder_open_to_others, 0775, "mode 0775"},
        // Sticky is not enough: a file that decides what runs has no business in a shared folder.
        {"a sticky shared folder", 0644, 01777, trust_refusal::folder_open_to_others, 01777, "mode 1777"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.what);
        set_mode(script, c.file_mode);
        set_mode(folder, c.folder_mode);
        const opened result = open_file(script);
        EXPECT_FALSE(result.open);
        // A refusal is not an error: the error stays clear while open is false. That is what sets
        // refusals apart from failures such as ENOENT below.
        EXPECT_FALSE(result.error) << result.error.message();
        EXPECT_EQ(result.verdict.refusal, c.refusal);
        EXPECT_EQ(result.verdict.mode, c.mode_seen);
        EXPECT_NE(quelno::platform::describe(result.verdict).find(c.text), std::string::npos)
            << quelno::platform::describe(result.verdict);
    }
    // The good modes are restored so that the next checks turn only on the kind of entry.
    set_mode(script, 0644);
    set_mode(folder, 0755);

    // Not a regular file where the name lies: a link (to a good file, even), a folder, a FIFO (not waited on).
    fs::create_symlink(script, folder + "/link.bsc");
    const std::string fifo = folder + "/fifo.bsc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // make_folder runs while the list is built and creates game/sub first. All three paths give
    // not_a_regular_file, the link even though it points at the accepted script.
    for (const std::string& path : {folder + "/link.bsc", root.make_folder("game/sub"), fifo}) {
        SCOPED_TRACE(path);
        const opened result = open_file(path);
        EXPECT_FALSE(result.open);
        EXPECT_EQ(result.verdict.refusal, trust_refusal::not_a_regular_file);
    }

    // A failure is no refusal: it comes as an error.
    const opened missing = open_file(folder + "/missing.bsc");
    EXPECT_FALSE(missing.open);
    // A failure leaves the verdict without a refusal and reports only the error.
    EXPECT_TRUE(missing.verdict.trusted());
    EXPECT_EQ(missing.error.value(), ENOENT);
}

TEST(trusted_files, a_folder_to_make_entries_in_may_be_shared_when_sticky_and_never_someone_elses) {
    temp_folder root;
    const std::string folder = root.make_folder("temp");
    // 01777 and 01770 are accepted although others or the group may write them, because the sticky
    // bit is set. Among the refused modes, 0703 shows that write access for others alone is
    // enough.
    for (const mode_t mode : {0700, 0755, 01777, 01770}) {
        SCOPED_TRACE(std::to_string(mode));
        set_mode(folder, mode);
        const opened result = open_folder(folder);
        EXPECT_TRUE(result.open) << quelno::platform::describe(result.verdict) << result.error.message();
    }
    for (const mode_t mode : {0777, 0770, 0703}) {
        SCOPED_TRACE(std::to_string(mode));
        set_mode(folder, mode);
        const opened result = open_folder(folder);
        EXPECT_FALSE(result.open);
        EXPECT_EQ(result.verdict.refusal, trust_refusal::folder_open_to_others);
    }
    // Failures, not refusals: nothing to judge.
    const opened file = open_folder(root.make_file("a-file"));
    EXPECT_FALSE(file.open);
    EXPECT_EQ(file.error.value(), ENOTDIR);
    const opened missing = open_folder(root / "missing");
    EXPECT_FALSE(missing.open);
    EXPECT_TRUE(missing.verdict.trusted());
    EXPECT_EQ(missing.error.value(), ENOENT);
}

// Another user's folder or file, whatever its bits: its owner can change it.
TEST(trusted_files, what_another_user_owns_is_refused_and_roots_is_not) {
    if (::geteuid() != 0)
        SKIP_OR_FAIL_UNDER_CI() << "needs root, to give files another owner";
    temp_folder root;
    const std::string folder = root.make_folder("theirs");
    for (const mode_t mode : {0755, 01777}) {
        SCOPED_TRACE(std::to_string(mode));
        set_mode(folder, mode);
        // The mode is set while the test still owns the folder, and only then is the folder given
        // away. Each pass does both again.
        ASSERT_EQ(::chown(folder.c_str(), other_uid, other_uid), 0);
        const opened result = open_folder(folder);
        EXPECT_FALSE(result.open);
        EXPECT_EQ(result.verdict.refusal, trust_refusal::folder_of_another_user);
        EXPECT_EQ(result.verdict.owner, other_uid);
        EXPECT_NE(quelno::platform::describe(result.verdict).find("user 65534"), std::string::npos);
    }
    // The script is the test's own and has mode 0644, yet it is refused because of its folder's
    // owner.
    set_mode(folder, 0755);
    const std::string script = root.make_file("theirs/uninstall.bsc", "x");
    set_mode(script, 0644);
    EXPECT_EQ(open_file(script).verdict.refusal, trust_refusal::folder_of_another_user);

    // With the folder owned by uid 0, only the script's owner is left to cause a refusal.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(script.c_str(), other_uid, other_uid), 0);
    const opened theirs = open_file(script);
    EXPECT_FALSE(theirs.open);
    EXPECT_EQ(theirs.verdict.refusal, trust_refusal::file_of_another_user);
    EXPECT_EQ(theirs.verdict.owner, other_uid);

    // Once the script is back with uid 0 it opens, so the file's owner was the only reason for the
    // refusal.
    ASSERT_EQ(::chown(script.c_str(), 0, 0), 0);
    EXPECT_TRUE(open_file(script).open);
}

}  // namespace
