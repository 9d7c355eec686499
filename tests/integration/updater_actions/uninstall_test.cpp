// The uninstall action of the real binary: the script's commands run with the
// folder variables in place, and whatever goes wrong ends the process with
// exit code 100000 (160 as a parent sees it) and the message in the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/launcher_run.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_process;

// 100000 is 390 × 256 + 160, and a parent sees only the low 8 bits of an exit code, so the fatal
// exit reads as 160.
constexpr int fatal_exit = 100000 % 256;
const std::string pipe_name = "/nowhere/" + std::string(19, 'p') + "/brennamor";

// Every field below is built from root in declaration order, so root must stay first.
struct uninstall_run : testing::Test {
    test_support::temp_folder root;
    // Folder names a shell would misread unless their values are escaped.
    std::string app = root.make_folder("game & \"co\" $HOME");
    std::string tmp = root.make_folder("tmp");
    std::string start_menu = root.make_folder("start menu");
    std::string desktop = root.make_folder("desktop");
    std::string documents = root.make_folder("documents");
    // The uninstaller lies inside app; a later check confirms that removing {app}/data leaves it
    // in place.
    std::string uninstaller = root.make_file("game & \"co\" $HOME/uninstall.sh", "#!/bin/sh\n");
    // The user name has a space and an apostrophe, and it also becomes part of the log file's
    // name.
    std::string user = "ann o'neil";

    int run(const std::string& script_path) const {
        // The positional arguments are pipe name, script, app folder, start menu, desktop,
        // documents, uninstaller, user and temporary folder, then disable_pipe.
        return run_process({UPDATER_PATH, "uninstall", pipe_name, script_path, app, start_menu, desktop, documents,
                            uninstaller, user, tmp, "disable_pipe"},
                           {"HOME=" + root.path()});
    }
    // Every call writes its script to root/uninstall.bsc, so a later call replaces the earlier
    // script.
    int run_script(const std::string& script) const { return run(root.make_file("uninstall.bsc", script)); }
    std::string log() const { return read_file(documents + "/brennamor/brennamor_updater_" + user + ".log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

TEST_F(uninstall_run, commands_see_every_folder_and_the_last_line_needs_no_line_end) {
    root.make_file("game & \"co\" $HOME/data/level.dat", "level");
    root.make_file("start menu/Brennamor.desktop", "entry");
    root.make_file("desktop/Brennamor.desktop", "entry");
    // Each command is a cmd( "..." ) line whose inner quotes are escaped with backslashes.
    // {anything else} is none of the known names, and the check below expects it to expand to the
    // updater's canonical path.
    const std::string script =
        "cmd( \"rm -r \\\"{app}/data\\\"\" )\r\n"
        "cmd( \"rm \\\"{startmenu}/Brennamor.desktop\\\" \\\"{commondesktop}/Brennamor.desktop\\\"\" )\r\n"
        "cmd( \"printf %s \\\"{username}\\\" >\\\"{userdocs}/user\\\"\" )\r\n"
        "cmd( \"printf %s \\\"{tmp}\\\" >\\\"{userdocs}/tmp\\\"\" )\r\n"
        "cmd( \"printf %s \\\"{uninstallexe}\\\" >\\\"{userdocs}/uninstaller\\\"\" )\r\n"
        "cmd( \"printf %s \\\"{anything else}\\\" >\\\"{userdocs}/updater\\\"\" )\r\n"
        "cmd( \"touch \\\"{userdocs}/last line\\\"\" )";
    EXPECT_EQ(run_script(script), 0) << log();
    EXPECT_FALSE(fs::exists(app + "/data"));
    EXPECT_TRUE(fs::exists(uninstaller));
    EXPECT_FALSE(fs::exists(start_menu + "/Brennamor.desktop"));
    EXPECT_FALSE(fs::exists(desktop + "/Brennamor.desktop"));
    EXPECT_EQ(read_file(documents + "/user"), user);
    EXPECT_EQ(read_file(documents + "/uninstaller"), uninstaller);
    // fs::canonical resolves links and relative parts, so the expansion must be the fully resolved
    // path of the binary.
    EXPECT_EQ(read_file(documents + "/updater"), fs::canonical(UPDATER_PATH).string());
    EXPECT_TRUE(fs::exists(documents + "/last line"));
    // {tmp} is a folder the run made for itself inside the one given, gone with the run.
    const std::string run_tmp = read_file(documents + "/tmp");
    // rfind at position 0 only checks whether the text starts with the given prefix.
    EXPECT_EQ(run_tmp.rfind(tmp + "/brennamor-run-", 0), 0u) << run_tmp;
    EXPECT_FALSE(fs::exists(run_tmp));
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(logged("unsinstall"));
}

TEST_F(uninstall_run, a_launcher_hears_of_nothing_but_the_end_state_18) {
    launcher::launcher_session session;
    std::string error;
    ASSERT_TRUE(session.listen("brennamor", error)) << error;
    ASSERT_TRUE(session.start_updater(UPDATER_PATH,
                                      {"uninstall", root.make_file("uninstall.bsc", "cmd( \"touch \\\"{userdocs}/done\\\"\" )\r\n"),
                                       app, start_menu, desktop, documents, uninstaller, user, tmp},
                                      error, {"HOME=" + root.path()}))
        << error;
    // Waits up to 10 s for the updater to connect, then up to 20 s for the state 18 event.
    ASSERT_TRUE(session.accept(10000));
    const auto seen = test_support::read_events_until(session, test_support::state_is(18), 20000);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.size(), 1u);  // no state, info or error message before it
    EXPECT_TRUE(fs::exists(documents + "/done"));
    // Closing the launcher's end lets the updater finish, and it must then exit with 0.
    session.close_pipe();
    EXPECT_EQ(session.wait_exit(10000), 0);
}

// A script of exactly size bytes: lines of commands padded with a shell
// comment, the last one (without CR LF) leaving a mark.
std::string script_of_size(std::size_t size) {
    // For example, at 524287 bytes the loop adds 131 lines of exactly 4000 bytes each (8 of head,
    // 3987 x's, 5 of tail), since 524287 − 130 × 4000 = 4287 is still above 4000. The last line
    // gets the remaining 287 bytes: 33 of text, 251 y's and the 3-byte close.
    std::string script;
    const std::string head = "cmd( \": ";
    const std::string tail = "\" )\r\n";
    // The subtraction is unsigned, and the loop stops once at most 4000 bytes remain. The last
    // line needs at least 36 of them, or the y count wraps.
    while (size - script.size() > 4000)
        script += head + std::string(4000 - head.size() - tail.size(), 'x') + tail;
    // The # turns the y padding into a shell comment, so the command only touches mark.
    const std::string last = "cmd( \"touch \\\"{userdocs}/mark\\\" #";
    return script + last + std::string(size - script.size() - last.size() - 3, 'y') + "\" )";
}

TEST_F(uninstall_run, a_script_just_under_512_kib_runs_and_one_of_512_kib_is_fatal) {
    // 524287 is one byte under 512 KiB, which is 524288.
    const std::string accepted = script_of_size(524287);
    ASSERT_EQ(accepted.size(), 524287u);
    EXPECT_EQ(run_script(accepted), 0) << log();
    EXPECT_TRUE(fs::exists(documents + "/mark"));

    fs::remove(documents + "/mark");
    const std::string refused = script_of_size(524288);
    EXPECT_EQ(run_script(refused), fatal_exit);
    // The log names the refused file along with its size in bytes.
    EXPECT_TRUE(logged("too big file " + root / "uninstall.bsc" + " (524288)"));
    // The refused script ran no command at all, not even its last one.
    EXPECT_FALSE(fs::exists(documents + "/mark"));
}

TEST_F(uninstall_run, lines_other_than_cmd_are_fatal_and_stop_the_run_there) {
    EXPECT_EQ(run_script("cmd( \"touch \\\"{userdocs}/first\\\"\" )\r\nextract( \"level.dat\" )\r\ncmd( \"touch \\\"{userdocs}/after\\\"\" )\r\n"),
              fatal_exit);
    // The whole offending line appears in the log message.
    EXPECT_TRUE(logged("unknown command: extract( \"level.dat\" )"));
    // Commands before the unknown line have already run; those after it never do.
    EXPECT_TRUE(fs::exists(documents + "/first"));
    EXPECT_FALSE(fs::exists(documents + "/after"));

    // A line other than cmd is refused even when it is the only line and has no CR LF.
    EXPECT_EQ(run_script("assert( \"{app}/x\", 0, 0 )"), fatal_exit);
    EXPECT_TRUE(logged("unknown command: assert( \"{app}/x\", 0, 0 )"));
}

TEST_F(uninstall_run, a_failing_command_is_fatal_with_its_expanded_text) {
    EXPECT_EQ(run_script("cmd( \"test -e \\\"{userdocs}/nothing\\\"\" )\r\n"), fatal_exit);
    // The message shows the command after {userdocs} was replaced by the documents path.
    EXPECT_TRUE(logged("error running command \"test -e \"" + documents + "/nothing\"\"")) << log();
}

TEST_F(uninstall_run, a_missing_or_empty_script_is_fatal) {
    EXPECT_EQ(run(root / "no-script.bsc"), fatal_exit);
    EXPECT_TRUE(logged("package file " + root / "no-script.bsc" + " doesn't exist"));
    // A folder passed as the script is refused as well.
    EXPECT_EQ(run(tmp), fatal_exit);  // a folder is no script either

    EXPECT_EQ(run_script(""), fatal_exit);
    // An empty script is fatal too, and it is logged as an error during uninstall.
    EXPECT_TRUE(logged("error during uninstall"));
}

}  // namespace
