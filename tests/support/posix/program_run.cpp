/*
 * Runs a program with fork and execv: its standard input reads /dev/null, its standard output and
 * error share one pipe, and the parent reads that pipe to its end before it reaps the child.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

program_result run_program(const std::vector<std::string>& arguments) {
    program_result result;
    if (arguments.empty())
        return result;
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int output[2];
    // Both ends are close-on-exec; dup2 gives fds 1 and 2 without that flag, so only they reach
    // the program.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        result.output = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int nothing = ::open("/dev/null", O_RDONLY);
        // A child that cannot redirect or exec ends with 127, the code a shell gives for a command
        // it cannot run.
        if (nothing < 0 || ::dup2(nothing, 0) < 0 || ::dup2(output[1], 1) < 0 || ::dup2(output[1], 2) < 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    // A failed fork leaves status at -1 and output holding the reason.
    if (pid < 0) {
        result.output = std::string("cannot start ") + arguments[0] + ": " + std::strerror(errno);
        ::close(output[0]);
        return result;
    }
    // The parent's write end is already closed, so read returns 0 once every writer in the child
    // has closed. EINTR retries, and any other error ends the read.
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got > 0)
            result.output.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(output[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives status 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace test_support
