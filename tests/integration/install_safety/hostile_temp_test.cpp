// Another user of the machine against an updater that may run as root,
// through the real binary: an uninstall script they could have written, a
// temporary folder they could rearrange, the clean-up of a concurrent run's
// folder before that run has locked it, and the run folder a failed
// uninstall leaves for them to find.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/install_safety/safety_support.h"
#include "tests/support/demo_install.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_process;

constexpr int fatal_exit = 100000 % 256;
using install_safety_support::other_uid;
constexpr const char* run_prefix = "brennamor-run-";

void set_mode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
void set_owner(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

// The names of run folders in folder.
std::vector<std::string> run_folders_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(run_prefix, 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

class hostile_temp : public test_support::demo_install {
protected:
    // What a script's command leaves when it runs.
    std::string marker = documents + "/ran";
    std::string ran_script = "cmd( \"touch \\\"{userdocs}/ran\\\"\" )\r\n";

    std::string log_path() const { return documents + "/brennamor/brennamor_updater_ann.log"; }
    // Each case reads its own run's log and finds no mark of an earlier run.
    void forget_earlier_runs() const {
        fs::remove(log_path());
        fs::remove(marker);
        fs::remove(game + "/installed");
    }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    int uninstall_with(const std::string& script_path) const {
        return run_process({updater(), "uninstall", "/tmp/no-launcher-0123456789a/brennamor", script_path, game,
                            root.path(), root.path(), documents, game + "/uninstall.sh", "ann", tmp, "disable_pipe"});
    }

    // A folder of the test's own holding an uninstall script, with these bits.
    std::string script_in(const std::string& folder_name, const std::string& script, mode_t folder_mode,
                          mode_t script_mode) const {
        const std::string folder = root.make_folder(folder_name);
        const std::string path = root.make_file(folder_name + "/uninstall.bsc", script);
        EXPECT_EQ(::chmod(folder.c_str(), folder_mode), 0);
        EXPECT_EQ(::chmod(path.c_str(), script_mode), 0);
        return path;
    }
};

struct untrusted_script {
    const char* what;
    std::string path;
    const char* reason;  // in the log line that refuses it
};

// The script's commands run as the updater's user, root as often as not: a
// script someone else could have written, or swapped for a link, is not run.
// The refusal ends the uninstall as any other failure of its script does.
void expect_refused(const untrusted_script& c, int code, const std::string& log, const std::string& marker,
                    const std::string& tmp) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(code, fatal_exit) << log;
    EXPECT_NE(log.find("uninstall script " + c.path + " is not run"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(marker)) << "the script ran";
    EXPECT_TRUE(run_folders_in(tmp).empty());
}

TEST_F(hostile_temp, an_uninstall_script_that_others_could_write_or_that_is_a_link_is_not_run) {
    const std::string good = script_in("good", ran_script, 0755, 0644);
    const std::string linked = root.path() + "/good/link.bsc";
    fs::create_symlink(good, linked);
    const untrusted_script cases[] = {
        {"group may write the script", script_in("group", ran_script, 0755, 0664), "(mode 0664)"},
        {"others may write the script", script_in("others", ran_script, 0755, 0646), "(mode 0646)"},
        {"anyone may write its folder", script_in("open", ran_script, 0777, 0644), "(mode 0777)"},
        {"its folder is shared, sticky as /tmp", script_in("sticky", ran_script, 01777, 0644), "(mode 1777)"},
        {"the script is a link to a good one", linked, "link or not a regular file"},
    };
    for (const untrusted_script& c : cases) {
        forget_earlier_runs();
        const int code = uninstall_with(c.path);
        expect_refused(c, code, log(), marker, tmp);
    }

    // The same script, where only this user could have put it, runs.
    forget_earlier_runs();
    EXPECT_EQ(uninstall_with(good), 0) << log();
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(hostile_temp, an_uninstall_script_of_another_user_or_in_their_folder_is_not_run) {
    if (::geteuid() != 0)
        SKIP_OR_FAIL_UNDER_CI() << "needs root, to give the script another owner";
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string theirs = script_in("theirs", ran_script, 0755, 0644);
    set_owner(theirs, other_uid);
    const std::string in_their_folder = script_in("their-folder", ran_script, 0755, 0644);
    set_owner(root.path() + "/their-folder", other_uid);
    const untrusted_script cases[] = {
        {"the script is another user's", theirs, "the file belongs to user 65534"},
        {"its folder is another user's", in_their_folder, "the folder belongs to user 65534"},
    };
    for (const untrusted_script& c : cases) {
        forget_earlier_runs();
        const int code = uninstall_with(c.path);
        expect_refused(c, code, log(), marker, tmp);
    }

    // Root's, 0644 in a folder of root's 0755: runs.
    const std::string roots = script_in("roots", ran_script, 0755, 0644);
    forget_earlier_runs();
    EXPECT_EQ(uninstall_with(roots), 0) << log();
    EXPECT_TRUE(fs::exists(marker));
}

// The owner of TEMP, or anyone who may write it without the sticky bit, can
// rename the run folder and put a link in its place. Such a TEMP gets no run
// folder: the install fails naming the reason, the uninstall ends as its
// failures do; nothing of the package's script runs. /tmp's way, root's and
// sticky, is fine.
TEST_F(hostile_temp, a_temporary_folder_another_user_could_rearrange_is_refused) {
    if (::geteuid() != 0)
        SKIP_OR_FAIL_UNDER_CI() << "needs root, to give the temporary folder another owner";
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string package = make_package("cmd( \"touch \\\"{app}/installed\\\"\" )\r\n", {});
    const std::string uninstall_script = script_in("scripts", ran_script, 0755, 0644);
    struct temp_case {
        const char* what;
        uid_t owner;
        mode_t mode;
        const char* reason;
    };
    const temp_case refused[] = {
        {"another user's", other_uid, 0755, "the folder belongs to user 65534"},
        {"another user's, sticky", other_uid, 01777, "the folder belongs to user 65534"},
        {"root's, anyone may write it", 0, 0777, "not sticky (mode 0777)"},
    };
    for (const temp_case& c : refused) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp);
        fs::create_directory(tmp);
        set_mode(tmp, c.mode);
        set_owner(tmp, c.owner);

        forget_earlier_runs();
        EXPECT_EQ(install_alone(package), 3) << log();
        EXPECT_TRUE(logged("Refused temporary folder")) << log();
        EXPECT_TRUE(logged(c.reason)) << log();
        EXPECT_FALSE(fs::exists(game + "/installed"));
        EXPECT_TRUE(fs::is_empty(tmp));

        forget_earlier_runs();
        EXPECT_EQ(uninstall_with(uninstall_script), fatal_exit) << log();
        EXPECT_TRUE(logged("refused temporary folder")) << log();
        EXPECT_TRUE(logged(c.reason)) << log();
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_TRUE(fs::is_empty(tmp));
    }

    fs::remove_all(tmp);
    fs::create_directory(tmp);
    set_mode(tmp, 01777);
    forget_earlier_runs();
    EXPECT_EQ(install_alone(package), 0) << log();
    EXPECT_TRUE(fs::exists(game + "/installed"));
    EXPECT_EQ(uninstall_with(uninstall_script), 0) << log();
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Between making its folder and locking it, a run's folder has no lock, and
// no write bit yet either: a clean-up at another run's start must not take it
// for one a killed run left. One a killed run did leave (write bit, no lock)
// still goes.
TEST_F(hostile_temp, the_clean_up_leaves_a_concurrent_runs_folder_that_is_not_yet_locked) {
    const std::string unborn = tmp + "/" + run_prefix + "abcdef";
    ASSERT_TRUE(fs::create_directory(unborn));
    set_mode(unborn, 0500);
    const std::string killed = tmp + "/" + run_prefix + "killed";
    ASSERT_TRUE(fs::create_directory(killed));
    set_mode(killed, 0700);

    const std::string package = make_package("cmd( \"touch \\\"{app}/installed\\\"\" )\r\n", {});
    EXPECT_EQ(install_alone(package), 0) << log();
    EXPECT_TRUE(fs::exists(game + "/installed"));
    EXPECT_TRUE(fs::is_directory(unborn)) << "a concurrent run's folder was removed";
    EXPECT_FALSE(fs::exists(killed)) << "a killed run's folder was left";
    EXPECT_EQ(run_folders_in(tmp), std::vector<std::string>{fs::path(unborn).filename().string()});
}

// A failing uninstall ends the process without destructors: its run folder
// must be gone all the same, with the message and exit code as ever.
TEST_F(hostile_temp, a_failed_uninstall_leaves_no_run_folder) {
    struct failing_case {
        const char* what;
        std::string script;
        std::string message;
    };
    const failing_case cases[] = {
        {"a command that fails", "cmd( \"exit 1\" )\r\n", "error running command \"exit 1\""},
        {"a command that fails after writing in {tmp}",
         "cmd( \"mkdir \\\"{tmp}/sub\\\" && touch \\\"{tmp}/sub/file\\\"; exit 1\" )\r\n", "error running command"},
        {"a line that is no command", "cmd( \"true\" )\r\nextract( \"x\" )\r\n", "unknown command: extract( \"x\" )"},
    };
    for (const failing_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = script_in("scripts", c.script, 0755, 0644);
        forget_earlier_runs();
        EXPECT_EQ(uninstall_with(script), fatal_exit) << log();
        EXPECT_TRUE(logged(c.message)) << log();
        EXPECT_EQ(run_folders_in(tmp), std::vector<std::string>{});
    }
}

}  // namespace
