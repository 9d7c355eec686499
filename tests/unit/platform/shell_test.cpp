// The shell runner: results, what the command inherits and where it runs.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/shell.h"
#include "tests/support/temp_folder.h"

namespace {

using quelno::platform::run_shell_command;
using test_support::read_file;
using test_support::temp_folder;

TEST(shell_runner, the_exit_status_is_the_result_and_a_signal_death_is_not_success) {
    EXPECT_EQ(run_shell_command("true").code(), 0);
    EXPECT_EQ(run_shell_command("exit 42").code(), 42);
    const auto killed = run_shell_command("kill -TERM $$");
    EXPECT_TRUE(killed.started);
    EXPECT_EQ(killed.code(), 128 + SIGTERM);
    EXPECT_NE(run_shell_command("no-such-program-here 2>/dev/null").code(), 0);
}

TEST(shell_runner, the_command_inherits_no_descriptor_no_input_and_runs_in_the_shell_folder) {
    temp_folder folder;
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
    // With a terminal or an open pipe as input, cat would wait.
    EXPECT_EQ(run_shell_command("cat").code(), 0);
}

}  // namespace
