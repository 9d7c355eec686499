#pragma once
// Runs one command line through the system shell and waits for it, however
// long it takes, unless asked to stop. The shell gets no terminal and no
// standard input, starts in its own folder, in a process group of its own,
// and inherits none of our descriptors (the launcher's socket, the log file,
// the package being read). What it writes to its output and error is kept,
// the last of it, for the log.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quelno::platform {

// The most of a command's output (its standard output and error together) kept.
inline constexpr std::size_t shell_output_tail = 4096;

struct shell_result {
    // False when the shell could not be started at all; system_error says why.
    bool started = false;
    // The command's exit status; a command ended by a signal counts as 128 + signal.
    int exit_status = 0;
    int system_error = 0;
    // Stopped on request: its processes were ended before it finished.
    bool stopped = false;
    // The last shell_output_tail bytes the command wrote.
    std::string output;

    // What the install script compares with 0: the exit status, or the errno
    // when no shell ran.
    int code() const noexcept { return started ? exit_status : system_error; }
};

// /bin/sh -c command. While it runs, stop is looked at every 100 ms: once it
// is not 0 the command's process group gets SIGTERM, and SIGKILL two seconds
// later if the shell has not ended by then.
shell_result run_shell_command(const char* command, const std::atomic<std::uint32_t>* stop = nullptr);

// One command line that starts a program (the first word) with the other words
// as its arguments, each reaching it exactly as written.
std::string program_command_line(std::initializer_list<std::string_view> words);

// Runs a line made by program_command_line, as run_shell_command runs a
// command. POSIX runs it through the shell, whose quoting the line is in;
// Windows starts the program itself, since cmd.exe expands %NAME% and !NAME!
// even inside quotes.
shell_result run_program_line(const char* line, const std::atomic<std::uint32_t>* stop = nullptr);

}  // namespace quelno::platform
