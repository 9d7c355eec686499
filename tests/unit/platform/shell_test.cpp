// The shell runner: results, what the command inherits and where it runs.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quelno/platform/shell.h"
#include "tests/support/temp_folder.h"

namespace {

using quelno::platform::run_shell_command;
using test_support::read_file;
using test_support::temp_folder;

// For its lifetime our own standard input is a pipe that stays open and
// empty: a command that inherited it would wait on it forever.
class open_pipe_as_input {
public:
    open_pipe_as_input() {
        if (::pipe(m_ends) != 0)
            return;
        m_saved = ::dup(0);
        m_active = m_saved >= 0 && ::dup2(m_ends[0], 0) == 0;
    }
    ~open_pipe_as_input() {
        if (m_saved >= 0) {
            ::dup2(m_saved, 0);
            ::close(m_saved);
        }
        for (const int end : m_ends)
            if (end >= 0)
                ::close(end);
    }
    open_pipe_as_input(const open_pipe_as_input&) = delete;
    open_pipe_as_input& operator=(const open_pipe_as_input&) = delete;
    bool active() const { return m_active; }

private:
    int m_ends[2] = {-1, -1};
    int m_saved = -1;
    bool m_active = false;
};

TEST(shell_runner, a_program_line_hands_each_word_over_as_written) {
    const std::string line = quelno::platform::program_command_line(
        {"printf", "[%s]", "two words", "$HOME `id` $(id)", "back\\slash", "\"quoted\"", "'single'; exit 3", ""});
    const quelno::platform::shell_result ran = quelno::platform::run_program_line(line.c_str());
    ASSERT_TRUE(ran.started);
    EXPECT_EQ(ran.exit_status, 0);
    EXPECT_EQ(ran.output, "[two words][$HOME `id` $(id)][back\\slash][\"quoted\"]['single'; exit 3][]");
}

TEST(shell_runner, the_exit_status_is_the_result_and_a_signal_death_is_not_success) {
    EXPECT_EQ(run_shell_command("true").code(), 0);
    EXPECT_EQ(run_shell_command("exit 42").code(), 42);
    const auto killed = run_shell_command("kill -TERM $$");
    EXPECT_TRUE(killed.started);
    EXPECT_EQ(killed.code(), 128 + SIGTERM);
    EXPECT_EQ(run_shell_command("no-such-program-here 2>/dev/null").code(), 127);  // the shell's "not found"
}

TEST(shell_runner, the_command_inherits_no_descriptor_no_input_and_runs_in_the_shell_folder) {
    temp_folder folder;
    const open_pipe_as_input input;
    ASSERT_TRUE(input.active());
    // A descriptor opened without close-on-exec, as a library might.
    const int leaked = ::open(folder.make_file("open.txt").c_str(), O_RDONLY);
    ASSERT_GE(leaked, 3);
    const std::string out = folder / "out.txt";
    const std::string command = "test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo leaked > '" + out +
                                "'; readlink /proc/$$/fd/0 >> '" + out + "'; pwd -P >> '" + out +
                                "'; test -t 1 || echo no-terminal >> '" + out + "'";
    EXPECT_EQ(run_shell_command(command.c_str()).code(), 0);
    ::close(leaked);
    char bin[PATH_MAX];
    ASSERT_NE(::realpath("/bin", bin), nullptr);
    EXPECT_EQ(read_file(out), "/dev/null\n" + std::string(bin) + "\nno-terminal\n");
}

TEST(shell_runner, the_command_waits_for_standard_input_never) {
    const open_pipe_as_input input;
    ASSERT_TRUE(input.active());
    // Were the pipe passed on, cat would wait: the stop ends it after 10 s instead of hanging the test.
    std::atomic<std::uint32_t> stop{0};
    std::atomic<bool> returned{false};
    std::thread guard([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!returned && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.exchange(1);
    });
    const auto result = run_shell_command("cat", &stop);
    returned = true;
    guard.join();
    EXPECT_FALSE(result.stopped) << "cat waited on the test's input";
    EXPECT_EQ(result.code(), 0);
}

// Sets stop once the command has written a whole line to path.
std::thread stop_when_written(const std::string& path, std::atomic<std::uint32_t>& stop) {
    return std::thread([&stop, path] {
        for (std::string written; written.empty() || written.back() != '\n'; written = read_file(path))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.exchange(1);
    });
}

TEST(shell_runner, a_stop_ends_the_commands_whole_process_group_at_once) {
    temp_folder folder;
    const std::string child = folder / "child";
    std::atomic<std::uint32_t> stop{0};
    // A shell with a child of its own: the stop reaches both.
    std::thread stopper = stop_when_written(child, stop);
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_shell_command(("sleep 45 & echo $! > '" + child + "'; wait").c_str(), &stop);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.code(), 128 + SIGTERM);
    const std::string pid = read_file(child);
    // The child is gone (or a zombie about to be reaped by init) when the call returns.
    const std::string status = read_file("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
    EXPECT_TRUE(status.empty() || status.find(") Z") != std::string::npos) << status;
}

TEST(shell_runner, a_command_that_ignores_sigterm_is_killed_two_seconds_later) {
    temp_folder folder;
    const std::string ready = folder / "ready";
    std::atomic<std::uint32_t> stop{0};
    std::thread stopper = stop_when_written(ready, stop);
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_shell_command(("trap '' TERM; echo > '" + ready + "'; sleep 30; sleep 30").c_str(), &stop);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.code(), 128 + SIGKILL);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(shell_runner, the_last_4_kib_of_output_and_errors_are_kept_and_a_process_left_behind_does_not_hold_us) {
    // 10000 lines out and error; only the tail is kept, whole lines at its end.
    const auto noisy = run_shell_command("i=0; while [ $i -lt 5000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; "
                                         "exit 3");
    EXPECT_EQ(noisy.code(), 3);
    EXPECT_EQ(noisy.output.size(), quelno::platform::shell_output_tail);
    EXPECT_EQ(noisy.output.substr(noisy.output.size() - 16), "out4999\nerr4999\n");
    // A background process keeps the output open; the shell's end is what counts.
    const auto started = std::chrono::steady_clock::now();
    const auto left = run_shell_command("sleep 5 & echo done");
    EXPECT_EQ(left.code(), 0);
    EXPECT_EQ(left.output, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
