// What an installation must not do to the files it works on, or to the machine
// around them, through the real binaries: a patch whose result replaces its own
// source or patch file, permission bits across patches and replacements, script
// lines with more after their command, the install action's package on its
// second attempt, an abort in the middle of a long command, links planted in a
// shared temporary folder, journals planted in the game folder, and apatch on
// a full disk.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quelno/platform/posix/transaction_journal.h"
#include "tests/integration/install_safety/safety_support.h"
#include "tests/support/demo_install.h"
#include "tests/support/skip.h"
#include "tests/support/text_lines.h"

namespace {

namespace fs = std::filesystem;
using install_safety_support::assert_line;
using install_safety_support::mode_of;
using install_safety_support::other_uid;
using install_safety_support::owner_of;
using install_safety_support::process_gone;
using install_safety_support::setpriv;
using launcher::event;
using test_support::built_program;
using test_support::read_events_until;
using test_support::read_file;
using test_support::run_process;
using test_support::state_is;

constexpr int fatal_exit = 100000 % 256;

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The process's umask for one scope; the updater started inside it inherits it.
class umask_scope {
public:
    explicit umask_scope(mode_t mask) : m_saved(::umask(mask)) {}
    ~umask_scope() { ::umask(m_saved); }
    umask_scope(const umask_scope&) = delete;
    umask_scope& operator=(const umask_scope&) = delete;

private:
    mode_t m_saved;
};

void write_file(const std::string& path, const std::string& contents, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A shell command's exit status as a parent sees it (128 + signal for a signal).
int shell_status(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string shell_word(const std::string& path) { return "'" + path + "'"; }

// The names whose contents differ between two trees, or that only one has: a
// failure message short enough to read where the files are binaries.
std::string tree_differences(const std::map<std::string, std::string>& have,
                             const std::map<std::string, std::string>& want) {
    std::string text;
    for (const auto& [name, contents] : have) {
        const auto other = want.find(name);
        if (other == want.end())
            text += "unexpected " + name + "\n";
        else if (other->second != contents)
            text += "differs " + name + " (" + std::to_string(contents.size()) + " bytes, expected " +
                    std::to_string(other->second.size()) + ")\n";
    }
    for (const auto& [name, contents] : want)
        if (have.count(name) == 0)
            text += "missing " + name + "\n";
    return text;
}

// The next version of a file: spans rewritten, then grown in the middle and at
// the end, or shrunk by a cut from the middle.
std::string next_version(const std::string& old, bool grow, unsigned seed) {
    std::string data = old;
    const std::string noise = test_support::random_bytes(64 * 1024, seed);
    for (std::size_t i = 1; i <= 3; ++i)
        data.replace(data.size() / 4 * i, 3000, noise, 1000 * i, 3000);
    if (grow) {
        data.insert(data.size() / 3, noise, 0, 16 * 1024);
        data += noise.substr(16 * 1024);
    } else {
        data.erase(data.size() / 3, 96 * 1024);
    }
    return data;
}

class install_safety : public test_support::demo_install {
protected:
    std::string bpatch = built_program("tools/bpatch/bpatch");

    std::string make_patch(const std::string& kind, const std::string& old_contents, const std::string& new_contents) {
        return install_safety_support::make_patch(root, bpatch, kind, old_contents, new_contents);
    }

    int uninstall_alone(const std::string& script) const {
        return run_process({updater(), "uninstall", "/tmp/no-launcher-0123456789a/brennamor",
                            root.make_file("uninstall.bsc", script), game, root.path(), root.path(), documents,
                            game + "/uninstall.sh", "ann", tmp, "disable_pipe"});
    }
};

struct patch_kind_case {
    const char* script_kind;  // as the install script names it
    const char* maker_kind;   // as bpatch names it
    const char* ratio;        // the rbspatch's delta share, after the target
};
const patch_kind_case patch_kinds[] = {
    {"bspatch", "bspatch", ""}, {"rbspatch", "rbspatch", ", 0.5"}, {"mspatch", "apatch", ""}};

// A patch read while its result is written must not see the result: with the
// result on the source (the usual way to update a file where it lies) or on
// the patch file, every kind gives the new file exactly, growing or shrinking.
// One install a case, so that each shows on its own.
TEST_F(install_safety, patches_written_over_their_source_or_patch_give_the_exact_new_file) {
    unsigned seed = 100;
    for (const patch_kind_case& kind : patch_kinds) {
        for (const bool grow : {true, false}) {
            const std::string old_contents = test_support::random_bytes(256 * 1024, ++seed);
            const std::string new_contents = next_version(old_contents, grow, ++seed);
            const std::string patch = make_patch(kind.maker_kind, old_contents, new_contents);
            ASSERT_FALSE(patch.empty());
            for (const bool over_patch : {false, true}) {
                const std::string name = std::string(kind.script_kind) + (grow ? "-grows" : "-shrinks") +
                                         (over_patch ? "-over-its-patch" : "-over-its-source");
                SCOPED_TRACE(name);
                write_file(game + "/patched/" + name, old_contents, 0644);
                const std::string source = "{app}/patched/" + name;
                const std::string patch_path = over_patch ? source + ".new" : "{tmp}/x/" + name + ".patch";
                const std::string target = over_patch ? patch_path : source;
                const std::string script = "cmd( \"mkdir -p \\\"{tmp}/x\\\"\" )\r\n"
                                           "extract( \"" + name + ".patch\", \"" + patch_path + "\" )\r\n"
                                           "patch( \"" + kind.script_kind + "\", \"" + source + "\", \"" +
                                           patch_path + "\", \"" + target + "\"" + kind.ratio + " )\r\n" +
                                           assert_line(target, new_contents);
                EXPECT_EQ(install_alone(make_package(script, {{name + ".patch", patch}})), 0);
                const std::string result = game + "/patched/" + name + (over_patch ? ".new" : "");
                const std::string on_disk = read_file(result);
                EXPECT_EQ(on_disk.size(), new_contents.size());
                EXPECT_TRUE(on_disk == new_contents);
                // A result has its source's bits, also where it replaced the patch file.
                EXPECT_EQ(mode_of(result), 0644u) << std::oct << mode_of(result);
                if (over_patch) {
                    EXPECT_TRUE(read_file(game + "/patched/" + name) == old_contents) << "the source changed";
                }
            }
        }
    }

    // bpatch applies as the updater does; NEW naming OLD gives the exact new file too.
    for (const patch_kind_case& kind : patch_kinds) {
        SCOPED_TRACE(std::string("bpatch apply ") + kind.maker_kind);
        const std::string old_contents = test_support::random_bytes(200 * 1024, ++seed);
        const std::string new_contents = next_version(old_contents, true, ++seed);
        const std::string patch = root.make_file("cli.patch", make_patch(kind.maker_kind, old_contents, new_contents));
        const std::string file = root.make_file("cli-file", old_contents);
        EXPECT_EQ(run_process({bpatch, "apply", kind.maker_kind, file, file, patch}), 0);
        EXPECT_EQ(read_file(file).size(), new_contents.size());
        EXPECT_TRUE(read_file(file) == new_contents);
    }
}

// An update must not take the run bit from a program, nor give a replaced file
// the bits its new copy happened to be extracted with; a new file has what a
// new file has under the umask. The umask 007 tells 0644 from 0666 apart. The
// patch in place comes last: it has a fault of its own in older builds.
TEST_F(install_safety, permission_bits_survive_patches_and_replacements_and_new_files_follow_the_umask) {
    const std::string tool = "#!/bin/sh\necho tool\n" + test_support::random_bytes(40000, 1);
    const std::string new_tool = next_version(tool, true, 2);
    const std::string source = "#!/bin/sh\necho source\n" + test_support::random_bytes(150000, 3);
    const std::string made = next_version(source, false, 4);
    const std::string engine = "#!/bin/sh\necho engine\n" + test_support::random_bytes(60000, 5);
    const std::string new_engine = next_version(engine, true, 6);
    write_file(game + "/bin/tool", tool, 0755);
    write_file(game + "/bin/tool.source", source, 0755);
    write_file(game + "/bin/engine2", engine, 0755);
    write_file(game + "/bin/launch", "#!/bin/sh\necho old launch\n", 0755);
    write_file(game + "/private.cfg", "old settings\n", 0600);
    const std::string script =
        "cmd( \"mkdir -p \\\"{tmp}/x\\\"\" )\r\n"
        "extract( \"made.rbspatch\", \"{tmp}/x/made.rbspatch\" )\r\n"
        "patch( \"rbspatch\", \"{app}/bin/tool.source\", \"{tmp}/x/made.rbspatch\", \"{app}/bin/tool.made\", 0.5 )\r\n" +
        assert_line("{app}/bin/tool.made", made) +
        "extract( \"engine2.apatch\", \"{tmp}/x/engine2.apatch\" )\r\n"
        "patch( \"mspatch\", \"{app}/bin/engine2\", \"{tmp}/x/engine2.apatch\", \"{tmp}/x/engine2\" )\r\n" +
        assert_line("{tmp}/x/engine2", new_engine) +
        "extract( \"launch\", \"{tmp}/x/launch\" )\r\n"
        "extract( \"private.cfg\", \"{tmp}/x/private.cfg\" )\r\n"
        "extract( \"moved.txt\", \"{tmp}/x/moved.txt\" )\r\n"
        "extract( \"new.txt\", \"{app}/new.txt\" )\r\n"
        "start_transaction( \"update\" )\r\n"
        "move_transacted( \"update\", \"{tmp}/x/engine2\", \"{app}/bin/engine2\" )\r\n"
        "move_transacted( \"update\", \"{tmp}/x/launch\", \"{app}/bin/launch\" )\r\n"
        "move_transacted( \"update\", \"{tmp}/x/private.cfg\", \"{app}/private.cfg\" )\r\n"
        "move_transacted( \"update\", \"{tmp}/x/moved.txt\", \"{app}/moved.txt\" )\r\n"
        "commit_transaction( \"update\" )\r\n"
        "extract( \"tool.bspatch\", \"{tmp}/x/tool.bspatch\" )\r\n"
        "patch( \"bspatch\", \"{app}/bin/tool\", \"{tmp}/x/tool.bspatch\", \"{app}/bin/tool\" )\r\n" +
        assert_line("{app}/bin/tool", new_tool);
    const std::string package = make_package(script, {{"made.rbspatch", make_patch("rbspatch", source, made)},
                                                      {"engine2.apatch", make_patch("apatch", engine, new_engine)},
                                                      {"launch", "#!/bin/sh\necho new launch\n"},
                                                      {"private.cfg", "new settings\n"},
                                                      {"moved.txt", "moved\n"},
                                                      {"new.txt", "new\n"},
                                                      {"tool.bspatch", make_patch("bspatch", tool, new_tool)}});
    {
        const umask_scope mask(007);
        EXPECT_EQ(install_alone(package), 0) << log();
    }
    struct expectation {
        const char* name;
        std::string contents;
        unsigned mode;
    };
    const expectation files[] = {
        {"bin/tool.made", made, 0755},                          // patched from a program to a new file
        {"bin/tool.source", source, 0755},                      // that patch's source, untouched
        {"bin/engine2", new_engine, 0755},                      // patched beside, then moved over the program
        {"bin/launch", "#!/bin/sh\necho new launch\n", 0755},  // replaced by a move
        {"private.cfg", "new settings\n", 0600},                // replaced by a move
        {"moved.txt", "moved\n", 0640},                         // new, by a move
        {"new.txt", "new\n", 0640},                             // new, extracted
        {"bin/tool", new_tool, 0755},                           // patched where it lies
    };
    for (const expectation& file : files) {
        SCOPED_TRACE(file.name);
        EXPECT_TRUE(read_file(game + "/" + file.name) == file.contents);
        EXPECT_EQ(mode_of(game + "/" + file.name), file.mode) << std::oct << mode_of(game + "/" + file.name);
    }
}

// A command line ends with " )". Whatever follows it (the next command of a
// script saved with bare LF line ends, the rest of a badly quoted argument)
// makes the line malformed: the run fails before running any part of it.
TEST_F(install_safety, a_line_with_more_after_its_command_fails_and_runs_nothing) {
    write_file(game + "/old.dll", "keep me", 0644);
    const std::string empty_list = root.make_file("no-files.txt", "");
    struct script_case {
        const char* what;
        std::string script;
        std::vector<std::string> not_made;
    };
    const script_case install_cases[] = {
        {"LF line ends", "cmd( \"touch \\\"{app}/first\\\"\" )\ncmd( \"touch \\\"{app}/second\\\"\" )\n",
         {"first", "second"}},
        {"badly quoted", "cmd( \"rm -f \"{app}/old.dll\"\" )\r\ncmd( \"touch \\\"{app}/after-rm\\\"\" )\r\n",
         {"after-rm"}},
        {"text after ' )'", "cmd( \"touch \\\"{app}/third\\\"\" ) cmd( \"touch \\\"{app}/fourth\\\"\" )\r\n",
         {"third", "fourth"}},
    };
    for (const script_case& c : install_cases) {
        SCOPED_TRACE(std::string("install, ") + c.what);
        // The package tool refuses LF line ends itself; a file list stands in for its reading of the script.
        const std::string package = make_package(c.script, {}, "--files '" + empty_list + "'");
        EXPECT_EQ(install_alone(package), 3);
        for (const std::string& name : c.not_made)
            EXPECT_FALSE(fs::exists(game + "/" + name)) << name;
        EXPECT_EQ(read_file(game + "/old.dll"), "keep me");
    }

    const script_case uninstall_cases[] = {
        {"LF line ends", "cmd( \"touch \\\"{tmp}/first\\\"\" )\ncmd( \"touch \\\"{tmp}/second\\\"\" )",
         {"first", "second"}},
        {"badly quoted", "cmd( \"rm -f \"{app}/old.dll\"\" )\r\ncmd( \"touch \\\"{tmp}/after-rm\\\"\" )\r\n",
         {"after-rm"}},
    };
    for (const script_case& c : uninstall_cases) {
        SCOPED_TRACE(std::string("uninstall, ") + c.what);
        EXPECT_EQ(uninstall_alone(c.script), fatal_exit);
        EXPECT_NE(log().find("unknown command"), std::string::npos) << log();
        for (const std::string& name : c.not_made)
            EXPECT_FALSE(fs::exists(tmp + "/" + name)) << name;
        EXPECT_EQ(read_file(game + "/old.dll"), "keep me");
    }
}

// The install action's package is the launcher's, not a download of ours: a
// failed first attempt must not delete it, so the restart can install it.
TEST_F(install_safety, the_install_action_keeps_its_package_and_installs_it_on_restart) {
    const std::string package = make_package(
        "cmd( \"if test -e \\\"{app}/tried\\\"; then exit 0; fi; touch \\\"{app}/tried\\\"; exit 1\" )\r\n"
        "extract( \"a.txt\", \"{app}/a.txt\" )\r\n",
        {{"a.txt", "second attempt\n"}});
    start(install_arguments(package));
    std::size_t restarts = 0;
    bool restart_asked = false;
    const auto seen = read_events_until(
        *session, [](const event& e) { return e.id == launcher::msg_state && (e.state == 17 || e.state == 15); },
        30000, [&](const event& e) {
            if (e.id == launcher::msg_ask_to_restart) {
                restart_asked = true;
                ++restarts;
            }
            if (e.id == launcher::msg_question) {
                // No to retrying the command; yes to the first restart, no to any other.
                EXPECT_TRUE(answer(restart_asked && restarts == 1 ? launcher::msg_answer_yes : launcher::msg_answer_no));
                restart_asked = false;
            }
            return false;
        });
    std::vector<int> states;
    for (const event& e : seen)
        if (e.id == launcher::msg_state)
            states.push_back(e.state);
    EXPECT_EQ(states, (std::vector<int>{16, 23, 16, 17}));
    EXPECT_EQ(count(seen, launcher::msg_cannot_run_shell_command), 1u);
    EXPECT_EQ(count(seen, launcher::msg_cannot_open_file), 0u);
    EXPECT_EQ(restarts, 1u);
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(fs::is_regular_file(package));
    EXPECT_EQ(read_file(game + "/a.txt"), "second attempt\n");
    EXPECT_EQ(mode_of(game + "/a.txt"), 0644u & ~current_umask());
}

class install_safety_abort : public install_safety {
protected:
    pid_t command_pid = 0;

    // The command's process, should it outlive the test: ours to end.
    void TearDown() override {
        if (command_pid > 0 && ::kill(command_pid, 0) == 0)
            ::kill(command_pid, SIGKILL);
        install_safety::TearDown();
    }
};

// An abort is heard while a command runs, not after it: the command's
// processes end and the run ends aborted within seconds, the rest of the
// script not run.
TEST_F(install_safety_abort, an_abort_ends_a_long_command_and_its_processes_at_once) {
    const std::string package = make_package("cmd( \"echo $$ > \\\"{app}/pid\\\"; exec sleep 45\" )\r\n"
                                             "cmd( \"touch \\\"{app}/after\\\"\" )\r\n",
                                             {});
    start(install_arguments(package));
    read_events_until(
        *session, [](const event& e) { return e.id == launcher::msg_info_cmd && e.text.rfind("echo $$", 0) == 0; },
        20000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string pid_text;
    while (std::chrono::steady_clock::now() < deadline &&
           (pid_text = read_file(game + "/pid")).find('\n') == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(pid_text.find('\n'), std::string::npos) << "the command did not start";
    command_pid = static_cast<pid_t>(std::stol(pid_text));
    ASSERT_GT(command_pid, 1);
    // The command is under way, in its sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(process_gone(command_pid));

    const auto aborted_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(answer(launcher::msg_abort));
    const auto seen = read_events_until(*session, state_is(15), 10000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - aborted_at).count();
    EXPECT_LT(seconds, 10.0);
    for (const event& e : seen)
        EXPECT_FALSE(e.id == launcher::msg_state && e.state == 17);
    EXPECT_EQ(count(seen, launcher::msg_ask_to_restart), 0u);
    EXPECT_TRUE(process_gone(command_pid)) << "pid " << command_pid;
    // Ended here if the updater left it, so the exit below does not wait for its sleep.
    if (!process_gone(command_pid))
        ::kill(command_pid, SIGKILL);
    EXPECT_EQ(finish(), 0);
    EXPECT_FALSE(fs::exists(game + "/after"));
}

// TEMP is shared, like /tmp: anyone may make names in it before the update
// does. Links planted under the staging folder's name must not carry the
// update's files out of the game, nor an attacker's file into it.
TEST_F(install_safety, links_planted_in_a_shared_temporary_folder_are_not_followed) {
    if (::geteuid() != 0)
        SKIP_OR_FAIL_UNDER_CI() << "needs root, to act as another user";
    if (::access(setpriv, X_OK) != 0)
        SKIP_OR_FAIL_UNDER_CI() << "needs " << setpriv;
    // The other user must reach the shared folder through ours.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string shared = root.make_folder("shared-tmp");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    tmp = shared;

    // Every name the release's script writes in its temporary folder, read from the script,
    // planted in the shared folder as links to files of the attacker's.
    const std::string stage = "{tmp}/";
    const std::string release_script = read_file(demo("release/scripts/brennamor-1.0-1.1.bsc"));
    std::set<std::string> staged;
    for (std::size_t at = release_script.find(stage); at != std::string::npos;
         at = release_script.find(stage, at + 1)) {
        const std::size_t start = at + stage.size();
        staged.insert(release_script.substr(start, release_script.find_first_of("\\\"", start) - start));
    }
    // The engine is the first file of the release (bin/engine): its new version is staged as n0.
    ASSERT_TRUE(staged.count("n0") == 1 && staged.size() >= 5) << release_script;
    std::string links;
    for (const std::string& name : staged)
        links += " " + name;
    const std::string attack =
        "set -e; cd \"$1\"; mkdir loot; "
        "for name in $2; do printf 'the attacker s file' > \"loot/$name\"; ln -s \"$1/loot/$name\" \"$name\"; done";
    ASSERT_EQ(run_process({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", attack, "sh",
                           shared, links}),
              0);
    ASSERT_TRUE(fs::is_symlink(shared + "/n0"));
    ASSERT_EQ(owner_of(shared + "/loot/n0"), other_uid);

    const std::string package = root.path() + "/brennamor-1.1.bpk";
    fs::copy_file(demo("release/files/brennamor-1.0-1.1.bpk"), package);
    EXPECT_EQ(install_alone(package), 0) << log();

    for (const auto& entry : fs::recursive_directory_iterator(game))
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
    EXPECT_EQ(tree_differences(test_support::game_tree(game), test_support::game_tree(demo("expected"))), "");
    EXPECT_TRUE(read_file(game + "/bin/engine") == read_file(demo("expected/bin/engine")));
    EXPECT_EQ(mode_of(game + "/bin/engine"), mode_of(demo("expected/bin/engine")));
    EXPECT_EQ(owner_of(game + "/bin/engine"), 0u);
    // The attacker's files: the ones there were, as they were, and no others.
    std::set<std::string> loot;
    for (const auto& entry : fs::directory_iterator(shared + "/loot")) {
        loot.insert(entry.path().filename().string());
        EXPECT_TRUE(read_file(entry.path().string()) == "the attacker s file") << entry.path() << " was written";
        EXPECT_EQ(owner_of(entry.path().string()), other_uid);
    }
    EXPECT_EQ(loot, staged);
    // The run's private folder goes with the run.
    for (const auto& entry : fs::directory_iterator(shared))
        EXPECT_NE(entry.path().filename().string().rfind("brennamor-run-", 0), 0u) << entry.path();
}

// A journal is obeyed only when it can be ours: a file of this user's in a
// folder that no one else may write, naming paths inside the game folder.
// Journals of our own making are settled at the next start; the kill tests in
// tests/integration/install_crash show that.
TEST_F(install_safety, a_journal_planted_in_the_game_folder_is_left_alone) {
    if (::geteuid() != 0)
        SKIP_OR_FAIL_UNDER_CI() << "needs root, to give the journal another owner";
    struct planted_case {
        const char* what;
        bool inside_the_game;  // the move's paths; the ownership cases keep them inside, to be refused for their own reason
        uid_t journal_owner;
        mode_t folder_mode;
    };
    const planted_case cases[] = {
        {"owned by another user", true, other_uid, 0700},
        {"in a folder anyone may write", true, 0, 0777},
        {"naming paths outside the game folder", false, 0, 0700},
    };
    const std::string package = make_package("cmd( \"touch \\\"{app}/installed\\\"\" )\r\n", {});
    for (const planted_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("rm -rf " + shell_word(game) + " && cp -a " + shell_word(demo("game")) + " " + shell_word(game))
                                  .c_str()),
                  0);
        const std::string place = c.inside_the_game ? game : root.make_folder("outside");
        const std::string victim = place + "/planted.dat";
        const std::string target = c.inside_the_game ? game + "/bin/engine" : place + "/precious.dat";
        write_file(victim, "the planted file", 0644);
        if (!c.inside_the_game)
            write_file(target, "precious", 0644);
        const std::string target_before = read_file(target);

        quelno::platform::file_transaction::staged_move move;
        move.source = place + "/source.dat";
        move.staged = victim;
        move.target = target;
        const std::string journals = game + "/" + quelno::platform::transaction_journal_folder;
        fs::create_directories(journals);
        ASSERT_EQ(::chmod(journals.c_str(), c.folder_mode), 0);
        const std::string journal = journals + "/1-0" + quelno::platform::journal::journal_suffix;
        std::ofstream(journal, std::ios::binary)
            << std::string(quelno::platform::journal::magic, quelno::platform::journal::magic_size)
            << quelno::platform::journal::move_record(move) << quelno::platform::journal::commit_record();
        ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
        ASSERT_EQ(::chown(journal.c_str(), c.journal_owner, c.journal_owner), 0);

        EXPECT_EQ(install_alone(package), 0) << log();
        EXPECT_TRUE(fs::exists(game + "/installed"));
        EXPECT_EQ(read_file(victim), "the planted file");
        EXPECT_TRUE(read_file(target) == target_before) << target << " was replaced";
        EXPECT_FALSE(fs::exists(move.source));
        // Said in the log, on the line that names the journal.
        bool told = false;
        for (const std::string& line : test_support::lines_of(log()))
            told = told || (line.find(journal) != std::string::npos && line.find("left alone") != std::string::npos);
        EXPECT_TRUE(told) << "no line names " << journal << " as left alone";
        if (!c.inside_the_game)
            fs::remove_all(place);
    }
}

// apatch on a disk too small for its result: a clean failure that says why and
// leaves nothing behind. A small tmpfs stands for the full disk.
class install_safety_full_disk : public testing::Test {
protected:
    test_support::temp_folder root;
    std::string small = root.make_folder("small");
    bool mounted = false;

    void SetUp() override {
        if (::geteuid() != 0)
            SKIP_OR_FAIL_UNDER_CI() << "needs root, to mount a small file system";
        if (shell_status("mount -t tmpfs -o size=1m tmpfs " + shell_word(small) + " 2>/dev/null") != 0)
            SKIP_OR_FAIL_UNDER_CI() << "cannot mount a tmpfs here";
        mounted = true;
    }
    void TearDown() override {
        if (mounted) {
            EXPECT_EQ(::umount(small.c_str()), 0);
        }
    }
};

TEST_F(install_safety_full_disk, apatch_fails_naming_the_full_disk_and_leaves_no_file) {
    // 3 MiB of result from a small, well compressed patch.
    const std::string old_contents = test_support::random_bytes(64 * 1024, 7);
    std::string new_contents;
    for (int i = 0; i < 48; ++i)
        new_contents += old_contents;
    const std::string old_path = root.make_file("old", old_contents);
    const std::string new_path = root.make_file("new", new_contents);
    const std::string patch = root.path() + "/patch";
    ASSERT_EQ(run_process({built_program("tools/bpatch/bpatch"), "make", "apatch", old_path, new_path, patch}), 0);
    ASSERT_LT(fs::file_size(patch), 256u * 1024);

    const std::string errors = root.path() + "/apatch.err";
    const int code = shell_status(shell_word(built_program("updater/apatch")) + " " + shell_word(patch) + " " +
                                  shell_word(old_path) + " " + shell_word(small + "/new") + " 2>" + shell_word(errors));
    EXPECT_EQ(code, 1);
    EXPECT_NE(read_file(errors).find("No space left on device"), std::string::npos) << read_file(errors);
    for (const auto& entry : fs::directory_iterator(small))
        ADD_FAILURE() << "left behind: " << entry.path() << " (" << entry.file_size() << " bytes)";
}

}  // namespace
