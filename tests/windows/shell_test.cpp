// Commands through cmd.exe: exit codes, output, delayed expansion, no input,
// and a stop that ends everything the command started.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quelno/platform/shell.h"
#include "test_folder.h"

namespace {

using namespace quelno::platform;
using windows_tests::test_folder;
using windows_tests::windows_path;
using clock_type = std::chrono::steady_clock;

// code() gives the command's exit code, 3 here; the second command writes one line to each stream
// and output keeps both.
TEST(windows_shell, the_exit_code_is_the_result_and_output_and_errors_are_both_kept) {
    const auto failed = run_shell_command("exit /b 3");
    EXPECT_TRUE(failed.started);
    EXPECT_EQ(failed.code(), 3);
    // "&" runs two commands in turn; "1>&2" sends the second echo to the error stream.
    const auto both = run_shell_command("echo to-out& echo to-err 1>&2");
    EXPECT_EQ(both.code(), 0);
    EXPECT_NE(both.output.find("to-out"), std::string::npos);
    EXPECT_NE(both.output.find("to-err"), std::string::npos);
}

TEST(windows_shell, variables_expand_late_and_quotes_reach_the_command_as_written) {
    // /v:on: !V! is read when the echo runs, after the set on the same line.
    const auto late = run_shell_command("set V=abc& echo [!V!]");
    EXPECT_NE(late.output.find("[abc]"), std::string::npos) << late.output;
    // /s: the outer quotes are ours; a quoted argument inside keeps its quotes.
    const auto quoted = run_shell_command("echo \"a & b\"");
    EXPECT_NE(quoted.output.find("\"a & b\""), std::string::npos) << quoted.output;
    // "^" keeps a special character literal.
    const auto escaped = run_shell_command("echo x^&y");
    EXPECT_NE(escaped.output.find("x&y"), std::string::npos) << escaped.output;
}

// set /p asks for a line; finding "after" within the 20-second bound shows the command got no
// input to wait on and went on.
TEST(windows_shell, the_command_never_waits_for_input) {
    const auto start = clock_type::now();
    const auto result = run_shell_command("set /p ANSWER=question & echo after");
    EXPECT_TRUE(result.started);
    EXPECT_NE(result.output.find("after"), std::string::npos);
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(20));
}

// Each line for 1000 to 1500 is 10 bytes with its CRLF, and all 1500 lines come to 13,893 bytes,
// well over the kept tail, so output is cut to exactly shell_output_tail bytes.
TEST(windows_shell, the_last_4_kib_of_output_are_kept) {
    const auto noisy = run_shell_command("for /l %i in (1,1,1500) do @echo line%i");
    EXPECT_EQ(noisy.code(), 0);
    ASSERT_EQ(noisy.output.size(), shell_output_tail);
    // The last ten characters are the final line, showing the end of the output is what is kept.
    EXPECT_EQ(noisy.output.substr(noisy.output.size() - 10), "line1500\r\n");
}

// The process id the sleeper wrote, once it is there.
DWORD wait_for_pid(const std::filesystem::path& file) {
    // Polls every 100 ms up to 300 times, about 30 seconds; a file not yet written, or still
    // empty, reads no number and is tried again, and 0 means no id appeared.
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(file);
        DWORD pid = 0;
        if (in >> pid && pid != 0)
            return pid;
        ::Sleep(100);
    }
    return 0;
}

// True when the process ends in time; an id that cannot be opened counts as already gone.
bool process_ends_within(DWORD pid, DWORD milliseconds) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return true;  // gone already
    const bool ended = ::WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

TEST(windows_shell, a_stop_ends_the_command_and_what_it_started_in_the_background) {
    test_folder folder;
    const std::string background = folder.utf8(L"background.pid");
    const std::string foreground = folder.utf8(L"foreground.pid");
    const std::string sleeper = windows_path(SLEEPER_PATH);
    // One sleeper starts in the background through start /b and a second runs in the foreground,
    // each writing its id to its own file and set to sleep 60 seconds.
    const std::string command = "start \"\" /b \"" + sleeper + "\" 60 \"" + background + "\" & \"" + sleeper +
                                "\" 60 \"" + foreground + "\"";
    std::atomic<std::uint32_t> stop{0};
    shell_result result;
    // run_shell_command blocks until the command ends or stop turns nonzero, so it runs on its own
    // thread while this one waits for both ids.
    std::thread runner([&] { result = run_shell_command(command.c_str(), &stop); });
    const DWORD background_pid = wait_for_pid(folder.path() / L"background.pid");
    const DWORD foreground_pid = wait_for_pid(folder.path() / L"foreground.pid");
    const auto stopped_at = clock_type::now();
    // Set only after both ids are known, so both sleepers exist when the stop arrives.
    stop = 1;
    runner.join();
    EXPECT_LT(clock_type::now() - stopped_at, std::chrono::seconds(10));
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.stopped);
    // 7 is what a sleeper returns after a full sleep; a stopped command must not report it.
    EXPECT_NE(result.exit_status, 7);
    ASSERT_NE(background_pid, 0u);
    ASSERT_NE(foreground_pid, 0u);
    // The background sleeper, though started apart from the foreground one, must end too.
    EXPECT_TRUE(process_ends_within(foreground_pid, 5000));
    EXPECT_TRUE(process_ends_within(background_pid, 5000));
}

TEST(windows_shell, a_process_left_behind_does_not_hold_the_command) {
    // The leftover sleeper lives 8 seconds; returning within 6 shows the call does not wait for
    // it.
    const std::string command = "start \"\" /b \"" + windows_path(SLEEPER_PATH) + "\" 8 & echo done";
    const auto start = clock_type::now();
    const auto left = run_shell_command(command.c_str());
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(6));
    EXPECT_NE(left.output.find("done"), std::string::npos);
}

TEST(windows_shell, a_program_line_hands_each_word_over_as_written_without_the_command_processor) {
    // What cmd.exe would expand or split, and the backslashes the C runtime reads specially.
    const std::string line = program_command_line({SLEEPER_PATH, "--words", "two words", "%PATH% !OS! ^a & (b) | c > d",
                                                   "ends\\", "C:\\a b\\", "in\\\"side", ""});
    // The sleeper with --words prints each argument in brackets, so output shows each word exactly
    // as it arrived, including trailing backslashes, an inner quote and the empty last word.
    const shell_result ran = run_program_line(line.c_str());
    ASSERT_TRUE(ran.started) << ran.system_error;
    EXPECT_EQ(ran.exit_status, 0);
    EXPECT_EQ(ran.output, "[two words][%PATH% !OS! ^a & (b) | c > d][ends\\][C:\\a b\\][in\\\"side][]");
    // A program that does not exist reports started as false.
    EXPECT_FALSE(run_program_line(program_command_line({"Z:\\no\\such\\program.exe"}).c_str()).started);
}

TEST(windows_shell, a_missing_command_processor_is_reported_as_not_started) {
    wchar_t saved[MAX_PATH] = {};
    // A length of 0 means ComSpec was unset, and the restore below then removes it by passing
    // nullptr.
    const DWORD length = ::GetEnvironmentVariableW(L"ComSpec", saved, MAX_PATH);
    ::SetEnvironmentVariableW(L"ComSpec", L"C:\\no\\such\\cmd.exe");
    // With ComSpec naming no file, the command cannot start.
    const auto result = run_shell_command("echo x");
    ::SetEnvironmentVariableW(L"ComSpec", length > 0 ? saved : nullptr);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.code(), 0);
}

}  // namespace
