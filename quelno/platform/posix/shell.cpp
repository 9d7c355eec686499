#include "quelno/platform/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

extern char** environ;

namespace quelno::platform {

namespace {

constexpr const char* shell_path = "/bin/sh";
constexpr const char* shell_folder = "/bin";

// posix_spawn's parts, released on every path.
class spawn_setup {
public:
    spawn_setup() noexcept {
        m_actions_ready = ::posix_spawn_file_actions_init(&m_actions) == 0;
        m_attributes_ready = ::posix_spawnattr_init(&m_attributes) == 0;
    }
    ~spawn_setup() {
        if (m_actions_ready)
            ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributes_ready)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;

    // 0 or the errno of the step that failed.
    int prepare() noexcept {
        if (!m_actions_ready || !m_attributes_ready)
            return ENOMEM;
        // Standard input, output and error all go to /dev/null: nobody reads them
        // and the command must never wait on a terminal.
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
            if (const int error = ::posix_spawn_file_actions_addopen(&m_actions, fd, "/dev/null", flags, 0))
                return error;
        }
        // Our own descriptors are opened close-on-exec; this also covers any a
        // library opened without it.
        if (const int error = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1))
            return error;
        if (const int error = ::posix_spawn_file_actions_addchdir_np(&m_actions, shell_folder))
            return error;

        // A new session has no controlling terminal; signals we ignore or block
        // must not reach the command that way.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigfillset(&defaults);
        if (const int error = ::posix_spawnattr_setsigmask(&m_attributes, &none))
            return error;
        if (const int error = ::posix_spawnattr_setsigdefault(&m_attributes, &defaults))
            return error;
        return ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawn_file_actions_t* actions() const noexcept { return &m_actions; }
    const posix_spawnattr_t* attributes() const noexcept { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
    bool m_actions_ready = false;
    bool m_attributes_ready = false;
};

}  // namespace

shell_result run_shell_command(const char* command) noexcept {
    shell_result result;
    spawn_setup setup;
    if (const int error = setup.prepare()) {
        result.system_error = error;
        return result;
    }
    char name[] = "sh";
    char option[] = "-c";
    char* arguments[] = {name, option, const_cast<char*>(command), nullptr};
    pid_t child = -1;
    if (const int error = ::posix_spawn(&child, shell_path, setup.actions(), setup.attributes(), arguments, environ)) {
        result.system_error = error;
        return result;
    }
    result.started = true;
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) == child)
            break;
        if (errno != EINTR) {
            // The child is lost to us (someone else reaped it); its result is unknown.
            result.started = false;
            result.system_error = errno;
            return result;
        }
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_status = 128 + WTERMSIG(status);
    else
        result.exit_status = -1;
    return result;
}

}  // namespace quelno::platform
