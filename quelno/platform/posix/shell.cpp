#include "quelno/platform/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "quelno/platform/shell_quoting.h"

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

    // 0 or the errno of the step that failed. output: the write end of the
    // pipe that takes the command's standard output and error.
    int prepare(int output) noexcept {
        if (!m_actions_ready || !m_attributes_ready)
            return ENOMEM;
        // Standard input is /dev/null: the command must never wait on a terminal.
        if (const int error = ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
            return error;
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO})
            if (const int error = ::posix_spawn_file_actions_adddup2(&m_actions, output, fd))
                return error;
        // Our own descriptors are opened close-on-exec; this also covers any a
        // library opened without it.
        if (const int error = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1))
            return error;
        if (const int error = ::posix_spawn_file_actions_addchdir_np(&m_actions, shell_folder))
            return error;

        // A new session has no controlling terminal, and its process group is
        // the command's: a stop ends every process of it. Signals we ignore or
        // block must not reach the command that way.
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

// The pipe that collects the command's output; both ends closed on exec.
class output_pipe {
public:
    output_pipe() noexcept { m_ready = ::pipe2(m_ends, O_CLOEXEC) == 0; }
    ~output_pipe() {
        close_write_end();
        if (m_ready)
            ::close(m_ends[0]);
    }
    output_pipe(const output_pipe&) = delete;
    output_pipe& operator=(const output_pipe&) = delete;

    bool ready() const noexcept { return m_ready; }
    int read_end() const noexcept { return m_ends[0]; }
    int write_end() const noexcept { return m_ends[1]; }
    // Ours goes once the command has its copy, so that the end of the
    // command's writers shows as the end of the pipe.
    void close_write_end() noexcept {
        if (m_ready && m_ends[1] >= 0)
            ::close(m_ends[1]);
        m_ends[1] = -1;
    }

    // Reads what is there (waiting up to wait_ms for something), keeping the
    // last shell_output_tail bytes. False when nothing came.
    bool collect(std::string& tail, int wait_ms) {
        if (m_drained) {
            // Every writer has gone; only the shell's end is still to come.
            ::poll(nullptr, 0, wait_ms);
            return false;
        }
        pollfd ready{m_ends[0], POLLIN, 0};
        if (::poll(&ready, 1, wait_ms) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = ::read(m_ends[0], buffer, sizeof buffer);
        if (got == 0)
            m_drained = true;
        if (got <= 0)
            return false;
        tail.append(buffer, static_cast<std::size_t>(got));
        if (tail.size() > shell_output_tail)
            tail.erase(0, tail.size() - shell_output_tail);
        return true;
    }

private:
    int m_ends[2] = {-1, -1};
    bool m_ready = false;
    bool m_drained = false;
};

bool stop_requested(const std::atomic<std::uint32_t>* stop) noexcept { return stop != nullptr && stop->load() != 0; }

}  // namespace

shell_result run_shell_command(const char* command, const std::atomic<std::uint32_t>* stop) {
    shell_result result;
    output_pipe output;
    if (!output.ready()) {
        result.system_error = errno;
        return result;
    }
    ::fcntl(output.read_end(), F_SETFL, O_NONBLOCK);
    spawn_setup setup;
    if (const int error = setup.prepare(output.write_end())) {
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
    output.close_write_end();
    result.started = true;

    // The shell is waited for, not its output's end: a command may leave a
    // process behind that keeps the pipe open.
    using clock = std::chrono::steady_clock;
    clock::time_point kill_at{};
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            break;
        if (ended < 0 && errno != EINTR) {
            // The child is lost to us (someone else reaped it); its result is unknown.
            result.started = false;
            result.system_error = errno;
            return result;
        }
        if (!result.stopped && stop_requested(stop)) {
            result.stopped = true;
            ::kill(-child, SIGTERM);
            kill_at = clock::now() + std::chrono::seconds(2);
        } else if (result.stopped && kill_at != clock::time_point{} && clock::now() >= kill_at) {
            ::kill(-child, SIGKILL);
            kill_at = {};
        }
        output.collect(result.output, 100);
    }
    if (result.stopped && kill_at != clock::time_point{}) {
        // What of the group outlives the shell has the rest of its two seconds.
        while (clock::now() < kill_at && ::kill(-child, 0) == 0)
            output.collect(result.output, 50);
        ::kill(-child, SIGKILL);
    }
    // What the command wrote before it ended, without waiting for any process it left behind.
    for (int round = 0; round < 256 && output.collect(result.output, 0); ++round) {
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_status = 128 + WTERMSIG(status);
    else
        result.exit_status = -1;
    return result;
}

std::string program_command_line(std::initializer_list<std::string_view> words) {
    std::string line;
    for (const std::string_view word : words) {
        if (!line.empty())
            line += ' ';
        line += '"';
        line += escape_for_shell(word);
        line += '"';
    }
    return line;
}

shell_result run_program_line(const char* line, const std::atomic<std::uint32_t>* stop) {
    return run_shell_command(line, stop);
}

}  // namespace quelno::platform
