// A minimal /bin/sh runner for the mspatch kind. It will be replaced by the
// platform layer's shell runner once that exists; keep the declaration in
// shell_command.h as the one the patch code calls.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "package/shell_command.h"

extern char** environ;

namespace brennamor::package {

int run_shell_command(const char* command, int* error) {
    *error = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No terminal input for a command run during an installation.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char* arguments[] = {shell, option, const_cast<char*>(command), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, shell, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *error = spawned;
        return spawned;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            *error = errno;
            return errno;
        }
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace brennamor::package
