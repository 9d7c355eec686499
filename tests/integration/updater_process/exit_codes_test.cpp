// The real binary's exit codes and what it leaves in its log when it ends badly.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_lines.h"

namespace {

using test_support::lines_of;
using test_support::read_file;
using test_support::run_process;
using test_support::temp_folder;


// A launcher's 29-character prefix, then the game name.
const std::string pipe_name = "/nowhere/" + std::string(19, 'p') + "/brennamor";

// HOME, XDG_CONFIG_HOME and XDG_DOCUMENTS_DIR all point into the test folder, so a log written to
// the environment's documents folder stays inside it.
struct updater_process : testing::Test {
    temp_folder home;
    std::string documents = home.make_folder("Documents");
    std::vector<std::string> environment = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config",
                                            "XDG_DOCUMENTS_DIR=" + documents};
    // Logs are kept per user, at documents/brennamor/brennamor_updater_<user>.log.
    std::string log_of(const std::string& user) const {
        return read_file(documents + "/brennamor/brennamor_updater_" + user + ".log");
    }

    // The optional extra argument goes after disable_pipe; one test uses it as a marker that must
    // show up in the log.
    std::vector<std::string> copy_line(const std::string& extra = "") const {
        std::vector<std::string> args = {UPDATER_PATH, "copy", pipe_name, documents, "tester",
                                         "disable_pipe"};
        if (!extra.empty())
            args.push_back(extra);
        return args;
    }
};

// With no arguments there is no pipe name to open, and the exit code is 2.
TEST_F(updater_process, no_arguments_cannot_open_a_pipe_and_exit_with_2) {
    EXPECT_EQ(run_process({UPDATER_PATH}, environment), 2);
}

TEST_F(updater_process, invalid_paths_with_disable_pipe_exit_with_1_and_say_why_in_the_log) {
    // The list has fifteen entries. The app folder, home / "no-game", does not exist, and the log
    // reports it as not an existing folder.
    const std::vector<std::string> args = {UPDATER_PATH,        "update", pipe_name,
                                           "1.0",               "http",   home / "no-game",
                                           home.path(),         home.path(), documents,
                                           home / "uninstall",  "tester", home.path(),
                                           "127.0.0.1:8080",    "6881",   "disable_pipe"};
    EXPECT_EQ(run_process(args, environment), 1);
    const std::string log = log_of("tester");
    EXPECT_NE(log.find("brennamor_updater <ERROR>\t"), std::string::npos);
    EXPECT_NE(log.find("app folder '" + home / "no-game" + "' is not an existing folder\r\n"), std::string::npos);
    // The trailing CR LF keeps the check exact, so state 3 cannot match a longer number such as
    // 30.
    EXPECT_NE(log.find("in updater::error_code, m_state=3\r\n"), std::string::npos);
}

TEST_F(updater_process, missing_and_too_long_arguments_take_the_invalid_arguments_path) {
    // install with only the pipe name and disable_pipe lacks the rest of its arguments.
    EXPECT_EQ(run_process({UPDATER_PATH, "install", pipe_name, "disable_pipe"}, environment), 1);
    // "123456" is argv[6], the port, and the log calls it too long; this run also exits with 1,
    // like the one with missing arguments.
    EXPECT_EQ(run_process({UPDATER_PATH, "seed", pipe_name, home.path(), documents, "tester", "123456", "true",
                           "0", "disable_pipe"},
                          environment),
              1);
    EXPECT_NE(log_of("tester").find("argument 6 (port) is too long"), std::string::npos);
}

// Sorted names make the before-and-after comparisons independent of directory order.
std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(updater_process, paths_longer_than_their_buffers_are_refused_never_cut) {
    // 130 two-byte characters: short enough for a wide field, 260 bytes here.
    std::string accented;
    // Each "\xC3\xA9" is one two-byte UTF-8 character, so cutting at the even offsets 200 and 60
    // never splits one, giving 100 and 30 characters.
    for (int i = 0; i < 130; ++i)
        accented += "\xC3\xA9";
    const std::string long_documents = home.make_folder(accented.substr(0, 200));
    const auto home_before = entries_of(home.path());
    // The last two components of the documents argument are 200 and 60 bytes long, and the run
    // must fail with 1.
    EXPECT_EQ(run_process({UPDATER_PATH, "copy", pipe_name, long_documents + "/" + accented.substr(0, 60), "tester",
                           "disable_pipe"},
                          environment),
              1);
    // Refused whole: the log went to the documents folder of the environment, and
    // no folder was made from a cut name.
    EXPECT_EQ(entries_of(home.path()), home_before);
    // Nothing was created under the given folder.
    EXPECT_TRUE(entries_of(long_documents).empty());
    // Exactly one log, in the environment's documents folder, reports that the given folder was
    // too long.
    const auto logs = entries_of(documents + "/brennamor");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(read_file(documents + "/brennamor/" + logs[0]).find("(user documents folder) is too long: "),
              std::string::npos);
    // An environment folder too long for the log's buffer gets no log rather than one in a cut path.
    const std::string deep = home.make_folder(std::string(250, 'd') + "/" + std::string(65, 'e'));
    std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config",
                                    "XDG_DOCUMENTS_DIR=" + deep};
    const auto before = entries_of(home.path());
    // accented is a single 260-byte documents argument, so this run also fails with 1.
    EXPECT_EQ(run_process({UPDATER_PATH, "copy", pipe_name, accented, "tester", "disable_pipe"}, env), 1);
    EXPECT_EQ(entries_of(home.path()), before);
    // The d folder still holds only the e folder, so no brennamor folder or log was made under the
    // too-long path.
    EXPECT_EQ(entries_of(home / std::string(250, 'd')), std::vector<std::string>{std::string(65, 'e')});
    EXPECT_TRUE(entries_of(deep).empty());
}

TEST_F(updater_process, a_failed_action_with_disable_pipe_exits_with_3) {
    // A version too long for the request that carries it fails the update at
    // once, without a server.
    home.make_folder("game/downloads");
    const std::string uninstaller = home.make_file("game/uninstall.sh", "#!/bin/sh\n");
    // The version is 120 nines; with disable_pipe the failed action must exit with 3.
    EXPECT_EQ(run_process({UPDATER_PATH, "update", pipe_name, std::string(120, '9'), "http", home / "game",
                           home.path(), home.path(), documents, uninstaller, "tester", home.path(), "127.0.0.1:9",
                           "6881", "disable_pipe"},
                          environment),
              3);
    EXPECT_NE(log_of("tester").find("version request too long"), std::string::npos);
}

TEST_F(updater_process, a_copy_without_its_companions_fails_with_3) {
    // An updater alone in its folder has no launcher beside it to copy: the action fails.
    std::vector<std::string> args = copy_line();
    // The copy runs from a fresh folder that holds only the updater itself.
    args[0] = home.make_folder("lone") + "/brennamor_updater";
    std::filesystem::copy_file(UPDATER_PATH, args[0]);
    EXPECT_EQ(run_process(args, environment), 3);
    EXPECT_NE(log_of("tester").find("copy:: !copy_file( ... brennamor_launcher"), std::string::npos);
}

TEST_F(updater_process, a_failed_check_writes_seven_error_lines_and_exits_with_2) {
    // Asks for the check self test, which the log later reports as "self test: check".
    environment.push_back("BRENNAMOR_UPDATER_SELF_TEST=check");
    EXPECT_EQ(run_process(copy_line(), environment), 2);
    const std::vector<std::string> lines = lines_of(log_of("tester"));
    // The report's seven lines come first; the crash report follows them.
    const std::regex prefix("debug <ERROR>\t\\[[0-9:.]{12}\\]\t(.*)");
    // first stays at lines.size() when no line matches, and the ASSERT below then fails.
    std::size_t first = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::regex_match(lines[i], prefix)) {
            first = i;
            break;
        }
    ASSERT_LE(first + 7, lines.size());
    // These are the prefixes of the seven messages. The empty first one matches any text, and
    // File, Line and Function only fix their labels.
    const char* const expected[] = {"",
                                    "Error occurred : assertion_failed",
                                    "Expression    : fatal error",
                                    "Description   : self test: check",
                                    "File          : ",
                                    "Line          : ",
                                    "Function      : "};
    for (std::size_t i = 0; i < 7; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[first + i], match, prefix)) << lines[first + i];
        // rfind at position 0 is a starts-with test.
        EXPECT_EQ(match[1].str().rfind(expected[i], 0), 0u) << lines[first + i];
    }
    EXPECT_NE(lines[first + 6].find("brennamor_updater::run_self_test_if_asked()"), std::string::npos)
        << lines[first + 6];
}

TEST_F(updater_process, fatal_exits_with_100000_seen_as_160_after_an_empty_line_and_the_stack) {
    environment.push_back("BRENNAMOR_UPDATER_SELF_TEST=fatal");
    // 100000 & 0xFF is the same 160 as 100000 % 256.
    EXPECT_EQ(run_process(copy_line(), environment), 100000 & 0xFF);
    const std::vector<std::string> lines = lines_of(log_of("tester"));
    std::size_t empty_line = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::regex_match(lines[i], std::regex("debug <info>\t\\[[0-9:.]{12}\\]\t"))) {
            empty_line = i;
            break;
        }
    // At least two lines must follow the empty one for the stack checks below.
    ASSERT_LT(empty_line + 2, lines.size()) << "no empty info line followed by a stack";
    // Stack lines are raw: no channel prefix, the address last.
    EXPECT_EQ(lines[empty_line + 1].find(" <info>"), std::string::npos) << lines[empty_line + 1];
    EXPECT_NE(lines[empty_line + 1].find(" : 0x"), std::string::npos) << lines[empty_line + 1];
    // The innermost printed frame is fatal's, with its file and line; exit_process itself is left out.
    EXPECT_NE(log_of("tester").find("quelno::debug::fatal("), std::string::npos);
    EXPECT_EQ(log_of("tester").find("quelno::debug::exit_process("), std::string::npos);
}

TEST_F(updater_process, a_floating_point_signal_is_reported_with_its_reason) {
    environment.push_back("BRENNAMOR_UPDATER_SELF_TEST=fpe");
    // fpe also ends with 2, like the failed check.
    EXPECT_EQ(run_process(copy_line(), environment), 2);
    EXPECT_NE(log_of("tester").find("Description   : error handler is invoked: floating point error ( someone raised "
                                    "signal SIGFPE )\r\n"),
              std::string::npos);
}

TEST_F(updater_process, a_second_run_replaces_the_log_of_the_same_user) {
    // The exit code is not checked here; only the log matters.
    run_process(copy_line(), environment);
    const std::string first = log_of("tester");
    ASSERT_FALSE(first.empty());
    run_process(copy_line("second-run-marker"), environment);
    const std::string second = log_of("tester");
    EXPECT_NE(second.find("second-run-marker"), std::string::npos);
    // Equal first and last positions mean the text occurs at most once, so the first run's log was
    // replaced rather than appended to.
    EXPECT_EQ(second.find("Updater started"), second.rfind("Updater started"));
}

}  // namespace
