#pragma once
// Runs a program to its end with extra environment entries; its exit code as a
// POSIX parent sees it (128 + signal for a signal). Its stderr is not the test's output.

#include <sys/wait.h>

#include <string>
#include <vector>

#include "tools/launcher/launcher_session.h"

namespace test_support {

inline int run_process(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment = {}) {
    std::string error;
    const pid_t pid = launcher::spawn_process(arguments, extra_environment, true, error);
    if (pid < 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test_support
