// The POSIX session: a Unix socket in a private folder, posix_spawn, poll and waitpid.

#include "tools/launcher/launcher_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// Runs the updater as a child process and talks to it over a Unix stream socket bound inside a
// fresh mkdtemp folder under /tmp. The expected order is listen (folder and listening socket),
// then start_updater (posix_spawn in a new process group), then accept for the one connection,
// after which read_some and send move bytes with poll-based timeouts. The native struct holds the
// folder, both descriptors and the child pid, which every method reads or updates. The destructor
// closes descriptors, kills and reaps a child still running, and removes the socket file and the
// folder, while wait_exit clears the pid once it has reaped the child.
extern char** environ;

namespace launcher {

// A value of -1 in any field means nothing is open or running, and the cleanup paths test for that
// before acting.
struct launcher_session::native {
    std::string folder;
    int listener = -1;
    int connection = -1;
    pid_t pid = -1;
};

namespace {

// The length of the socket path before the game name, checked against the folder template in
// listen.
constexpr std::size_t prefix_length = 29;

// Returns true when poll reports the descriptor, which includes hangup or error, so the following
// recv or accept reports those itself; false means a timeout or a poll failure. After EINTR the
// whole timeout starts again.
bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

}  // namespace

// Returns the child's pid, or -1 with error set. The arguments are copied because argv and envp
// need writable char pointers.
pid_t spawn_process(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment,
                    bool quiet, std::string& error) {
    std::vector<std::string> argument_copies = arguments;
    std::vector<char*> argv;
    for (std::string& a : argument_copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment_text;
    for (char** e = environ; *e != nullptr; ++e)
        environment_text.emplace_back(*e);
    for (const std::string& extra : extra_environment) {
        // For "LANG=C" the name is "LANG=", which removes an inherited "LANG=en_US.UTF-8" but
        // keeps "LANGUAGE=...", because the "=" is part of the compared prefix.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(environment_text, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        environment_text.push_back(extra);
    }
    std::vector<char*> envp;
    for (std::string& e : environment_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A process group of its own: Ctrl-C at the terminal signals the launcher's
    // group only, and the launcher tells the updater (msg_abort) instead of the
    // signal killing it mid-step.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
    // instead of setting errno, which is why strerror takes result.
    const int result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        error = "cannot start " + arguments[0] + ": " + std::strerror(result);
        return -1;
    }
    return pid;
}

launcher_session::launcher_session() : m_native(std::make_unique<native>()) {}

launcher_session::~launcher_session() {
    close_pipe();
    if (m_native->listener >= 0)
        ::close(m_native->listener);
    if (m_native->pid > 0) {
        int status = 0;
        // WNOHANG returns 0 only while the child still runs, and in that case it is killed and
        // then reaped with a blocking wait. A child that has already exited is reaped by this
        // call.
        if (::waitpid(m_native->pid, &status, WNOHANG) == 0) {
            ::kill(m_native->pid, SIGKILL);
            ::waitpid(m_native->pid, &status, 0);
        }
    }
    // The socket file goes first, because rmdir fails on a folder that is not empty.
    if (!m_pipe_name.empty())
        ::unlink(m_pipe_name.c_str());
    if (!m_native->folder.empty())
        ::rmdir(m_native->folder.c_str());
}

bool launcher_session::listen(const std::string& game, std::string& error) {
    // "/tmp/brennamor-launch-XXXXXX" is 28 characters; with its "/" the prefix is 29.
    char folder[] = "/tmp/brennamor-launch-XXXXXX";
    static_assert(sizeof folder - 1 + 1 == prefix_length);
    if (::mkdtemp(folder) == nullptr) {
        error = std::string("cannot make the pipe folder: ") + std::strerror(errno);
        return false;
    }
    m_native->folder = folder;
    m_pipe_name = m_native->folder + "/" + game;
    sockaddr_un address{};
    // The size must be below sun_path's size so that the terminating NUL copied below still fits.
    // On this failure the folder stays recorded, so the destructor removes it.
    if (m_pipe_name.size() >= sizeof address.sun_path) {
        error = "the game name makes the pipe name too long";
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_pipe_name.c_str(), m_pipe_name.size() + 1);
    // SOCK_CLOEXEC keeps the listener out of the spawned updater, and a backlog of 1 matches the
    // single expected client.
    m_native->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_native->listener < 0 || ::bind(m_native->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_native->listener, 1) != 0) {
        error = std::string("cannot listen on ") + m_pipe_name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool launcher_session::start_updater(const std::string& updater, const std::vector<std::string>& arguments,
                                     std::string& error, const std::vector<std::string>& extra_environment) {
    const std::vector<std::string> argv_text = updater_command(updater, arguments);
    m_native->pid = spawn_process(argv_text, extra_environment, false, error);
    return m_native->pid > 0;
}

bool launcher_session::accept(int timeout_ms) {
    if (m_native->listener < 0 || !wait_readable(m_native->listener, timeout_ms))
        return false;
    // The listener is blocking, so this call follows wait_readable. On a failure connection stays
    // -1, and read_some then returns nullopt.
    m_native->connection = ::accept4(m_native->listener, nullptr, nullptr, SOCK_CLOEXEC);
    return m_native->connection >= 0;
}

// nullopt means no connection, end of stream or a hard error; 0 means no bytes this time.
std::optional<std::size_t> launcher_session::read_some(std::uint8_t* out, std::size_t size, int timeout_ms) {
    if (m_native->connection < 0)
        return std::nullopt;
    if (!wait_readable(m_native->connection, timeout_ms))
        return 0;  // nothing yet: the caller's clock decides
    const ssize_t n = ::recv(m_native->connection, out, size, 0);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN ? std::optional<std::size_t>(0) : std::nullopt;
    if (n == 0)
        return std::nullopt;
    return static_cast<std::size_t>(n);
}

bool launcher_session::send(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a SIGPIPE that would
        // end the launcher. The loop resends whatever part of the buffer a partial send left over.
        const ssize_t n = ::send(m_native->connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void launcher_session::close_pipe() {
    if (m_native->connection >= 0)
        ::close(m_native->connection);
    m_native->connection = -1;
}

// Removing the name stops further connections, while an accepted connection stays open.
void launcher_session::stop_listening() {
    if (m_native->listener >= 0)
        ::close(m_native->listener);
    m_native->listener = -1;
    if (!m_pipe_name.empty())
        ::unlink(m_pipe_name.c_str());
}

// Polls every 10 ms until the deadline. A signal-ended child yields 128 plus the signal, for
// example 137 for SIGKILL. Clearing the pid keeps the destructor from killing or waiting again.
std::optional<int> launcher_session::wait_exit(int timeout_ms) {
    if (m_native->pid <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_native->pid, &status, WNOHANG);
        if (r == m_native->pid) {
            m_native->pid = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

process_id launcher_session::updater_pid() const noexcept { return m_native->pid; }

}  // namespace launcher
