/*
 * Checks that the platform's process count by executable file name sees each spawned copy of
 * sleep, and drops by one as each copy is killed and reaped.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "quelno/platform/process.h"
#include "tests/support/temp_folder.h"
#include "tools/launcher/launcher_session.h"

namespace {

// Starts a copy of sleep under the given file name.
pid_t start_named(const test_support::temp_folder& folder, const std::string& name) {
    // The copy is made once per name, so a second call with the same name reuses the file and only
    // starts another process.
    const std::string program = folder / name;
    if (!std::filesystem::exists(program)) {
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    std::string error;
    // Each copy gets the argument 30, so it keeps running through the test unless it is stopped.
    return launcher::spawn_process({program, "30"}, {}, true, error);
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(process_count, counts_processes_by_the_file_name_of_their_executable) {
    test_support::temp_folder folder;
    // The pid in the name keeps the count from seeing processes of another test run.
    const std::string name = "counted-" + std::to_string(::getpid());
    EXPECT_EQ(quelno::platform::count_processes_named(name.c_str()), 0);
    const pid_t first = start_named(folder, name);
    const pid_t second = start_named(folder, name);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(quelno::platform::count_processes_named(name.c_str()), 2);
    stop(second);
    EXPECT_EQ(quelno::platform::count_processes_named(name.c_str()), 1);
    stop(first);
    EXPECT_EQ(quelno::platform::count_processes_named(name.c_str()), 0);
}

}  // namespace
