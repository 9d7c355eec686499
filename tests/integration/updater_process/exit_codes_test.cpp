// The real binary's exit codes and what it leaves in its log when it ends badly.

#include <gtest/gtest.h>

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

struct updater_process : testing::Test {
    temp_folder home;
    std::string documents = home.make_folder("Documents");
    std::vector<std::string> environment = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config",
                                            "XDG_DOCUMENTS_DIR=" + documents};
    std::string log_of(const std::string& user) const {
        return read_file(documents + "/brennamor/brennamor_updater_" + user + ".log");
    }

    std::vector<std::string> copy_line(const std::string& extra = "") const {
        std::vector<std::string> args = {UPDATER_PATH, "copy", pipe_name, documents, "tester",
                                         "disable_pipe"};
        if (!extra.empty())
            args.push_back(extra);
        return args;
    }
};

TEST_F(updater_process, no_arguments_cannot_open_a_pipe_and_exit_with_2) {
    EXPECT_EQ(run_process({UPDATER_PATH}, environment), 2);
}

TEST_F(updater_process, invalid_paths_with_disable_pipe_exit_with_1_and_say_why_in_the_log) {
    const std::vector<std::string> args = {UPDATER_PATH,        "update", pipe_name,
                                           "1.0",               "http",   home / "no-game",
                                           home.path(),         home.path(), documents,
                                           home / "uninstall",  "tester", home.path(),
                                           "127.0.0.1:8080",    "6881",   "disable_pipe"};
    EXPECT_EQ(run_process(args, environment), 1);
    const std::string log = log_of("tester");
    EXPECT_NE(log.find("brennamor_updater <ERROR>\t"), std::string::npos);
    EXPECT_NE(log.find("app folder '" + home / "no-game" + "' is not an existing folder\r\n"), std::string::npos);
    EXPECT_NE(log.find("in updater::error_code, m_state=3\r\n"), std::string::npos);
}

TEST_F(updater_process, missing_and_too_long_arguments_take_the_invalid_arguments_path) {
    EXPECT_EQ(run_process({UPDATER_PATH, "install", pipe_name, "disable_pipe"}, environment), 1);
    EXPECT_EQ(run_process({UPDATER_PATH, "seed", pipe_name, home.path(), documents, "tester", "123456", "true",
                           "0", "disable_pipe"},
                          environment),
              1);
    EXPECT_NE(log_of("tester").find("argument 6 (port) is too long"), std::string::npos);
}

TEST_F(updater_process, a_failed_action_with_disable_pipe_exits_with_3) {
    // An updater alone in its folder has no launcher beside it to copy: the action fails.
    std::vector<std::string> args = copy_line();
    args[0] = home.make_folder("lone") + "/brennamor_updater";
    std::filesystem::copy_file(UPDATER_PATH, args[0]);
    EXPECT_EQ(run_process(args, environment), 3);
    EXPECT_NE(log_of("tester").find("copy:: !copy_file( ... brennamor_launcher"), std::string::npos);
}

TEST_F(updater_process, a_failed_check_writes_seven_error_lines_and_exits_with_2) {
    environment.push_back("BRENNAMOR_UPDATER_SELF_TEST=check");
    EXPECT_EQ(run_process(copy_line(), environment), 2);
    const std::vector<std::string> lines = lines_of(log_of("tester"));
    // The report's seven lines come first; the crash report follows them.
    const std::regex prefix("debug <ERROR>\t\\[[0-9:.]{12}\\]\t(.*)");
    std::size_t first = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::regex_match(lines[i], prefix)) {
            first = i;
            break;
        }
    ASSERT_LE(first + 7, lines.size());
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
        EXPECT_EQ(match[1].str().rfind(expected[i], 0), 0u) << lines[first + i];
    }
    EXPECT_NE(lines[first + 6].find("brennamor_updater::run_self_test_if_asked()"), std::string::npos)
        << lines[first + 6];
}

TEST_F(updater_process, fatal_exits_with_100000_seen_as_160_after_an_empty_line_and_the_stack) {
    environment.push_back("BRENNAMOR_UPDATER_SELF_TEST=fatal");
    EXPECT_EQ(run_process(copy_line(), environment), 100000 & 0xFF);
    const std::vector<std::string> lines = lines_of(log_of("tester"));
    std::size_t empty_line = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::regex_match(lines[i], std::regex("debug <info>\t\\[[0-9:.]{12}\\]\t"))) {
            empty_line = i;
            break;
        }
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
    EXPECT_EQ(run_process(copy_line(), environment), 2);
    EXPECT_NE(log_of("tester").find("Description   : error handler is invoked: floating point error ( someone raised "
                                    "signal SIGFPE )\r\n"),
              std::string::npos);
}

TEST_F(updater_process, a_second_run_replaces_the_log_of_the_same_user) {
    run_process(copy_line(), environment);
    const std::string first = log_of("tester");
    ASSERT_FALSE(first.empty());
    run_process(copy_line("second-run-marker"), environment);
    const std::string second = log_of("tester");
    EXPECT_NE(second.find("second-run-marker"), std::string::npos);
    EXPECT_EQ(second.find("Updater started"), second.rfind("Updater started"));
}

}  // namespace
