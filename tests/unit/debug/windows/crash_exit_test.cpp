/*
 * Runs the crash child in its own process, once for each kind of failure, and checks its exit code
 * and the lines its log callback printed. run_child sends the child's stdout and stderr through a
 * cmd redirection into a file in a temporary folder, then splits that file into lines with the
 * trailing CR removed. child_run answers whether an exact line is present and which lines belong
 * to the stack. CRASH_CHILD is the path of the child executable.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

struct child_run {
    // -1 until run_child stores the value std::system returned.
    int exit_code = -1;
    std::vector<std::string> lines;

    bool has(const std::string& line) const {
        for (const std::string& each : lines)
            if (each == line)
                return true;
        return false;
    }
    // The raw stack lines, innermost last.
    std::vector<std::string> stack_lines() const {
        std::vector<std::string> found;
        // A line is kept when its channel is debug and its raw flag is 1. "debug|" fills indexes 0
        // to 5, so if the first "|1|" from index 6 is at index 7, the raw flag at 8 is 1. The
        // error flag at 6 is not checked.
        for (const std::string& each : lines)
            if (each.rfind("debug|", 0) == 0 && each.find("|1|", 6) == 7)
                found.push_back(each);
        return found;
    }
};

child_run run_child(const char* how) {
    test_support::temp_folder folder;
    const std::string output = folder / "output.txt";
    // cmd /c drops the outer quotes and keeps the inner ones.
    const std::string command =
        "\"\"" + std::string(CRASH_CHILD) + "\" " + how + " > \"" + output + "\" 2>&1\"";
    child_run run;
    // The value std::system returns is taken as the child's exit code, so the tests compare it
    // directly with 2 or 0.
    run.exit_code = std::system(command.c_str());
    std::istringstream text(test_support::read_file(output));
    for (std::string line; std::getline(text, line);) {
        // getline splits on LF only, so a CRLF ending would leave a CR that breaks the exact
        // matches.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        run.lines.push_back(line);
    }
    return run;
}

// Only the file name is kept, because that is what the module= field shows.
std::string child_name() { return std::filesystem::path(CRASH_CHILD).filename().string(); }

// Every stack line names its module and the offset in it; the child's own
// frames name the child.
void expect_stack_in_child(const child_run& run) {
    const std::vector<std::string> stack = run.stack_lines();
    ASSERT_FALSE(stack.empty()) << "no stack lines";
    bool child_frame = false;
    for (const std::string& line : stack) {
        EXPECT_NE(line.find(" : module="), std::string::npos) << line;
        EXPECT_NE(line.find(" offset=0x"), std::string::npos) << line;
        // The name is framed by " : module=" and a trailing space, so a module whose name only
        // starts with the child's name does not count.
        child_frame = child_frame || line.find(" : module=" + child_name() + " ") != std::string::npos;
    }
    EXPECT_TRUE(child_frame) << "no frame of " << child_name();
}

TEST(windows_crash_exit, failed_check_logs_the_report_and_the_stack_and_exits_with_the_crash_code) {
    const child_run run = run_child("check");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.has("debug|1|0|Error occurred : assertion_failed"));
    EXPECT_TRUE(run.has("debug|1|0|Description   : the check of 7 failed"));
    EXPECT_TRUE(run.has("debug|1|0|File          : crash_child.cpp"));
    EXPECT_TRUE(run.has("debug|1|0|Line          : 42"));
    expect_stack_in_child(run);
}

TEST(windows_crash_exit, access_violation_is_reported_with_its_code_and_the_faulting_stack) {
    const child_run run = run_child("null");
    EXPECT_EQ(run.exit_code, 2);
    bool described = false;
    for (const std::string& line : run.lines)
        described = described ||
                    line.rfind("debug|1|0|Description   : error handler is invoked: unhandled exception 0xc0000005 at 0x",
                               0) == 0;
    EXPECT_TRUE(described);
    expect_stack_in_child(run);
}

TEST(windows_crash_exit, uncaught_exception_is_reported_with_its_text) {
    const child_run run = run_child("throw");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.has("debug|1|0|Description   : error handler is invoked: unhandled exception: thrown away"));
}

TEST(windows_crash_exit, stack_of_a_running_program_is_printed_outermost_first_without_ending_it) {
    const child_run run = run_child("stack");
    EXPECT_EQ(run.exit_code, 0);
    // All lines are taken, not just stack_lines: this child prints only the stack, with the error
    // flag 0 and the raw flag 1.
    const std::vector<std::string> stack = run.lines;
    ASSERT_GE(stack.size(), 2u);
    // Every frame lies in a loaded module: the walk stops at the stack's end.
    for (const std::string& line : stack) {
        EXPECT_EQ(line.rfind("debug|0|1|", 0), 0u) << line;
        EXPECT_NE(line.find(" : module="), std::string::npos) << line;
    }
    // The innermost line is main's own frame, in the child.
    EXPECT_NE(stack.back().find(" : module=" + child_name() + " "), std::string::npos) << stack.back();
}

}  // namespace
