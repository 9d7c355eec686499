#pragma once
// Runs one command line through the system shell and waits for it, however
// long it takes. The shell gets no terminal and no standard input, starts in
// its own folder, and inherits none of our descriptors (the launcher's socket,
// the log file, the package being read).

namespace quelno::platform {

struct shell_result {
    // False when the shell could not be started at all; system_error says why.
    bool started = false;
    // The command's exit status; a command ended by a signal counts as 128 + signal.
    int exit_status = 0;
    int system_error = 0;

    // What the install script compares with 0: the exit status, or the errno
    // when no shell ran.
    int code() const noexcept { return started ? exit_status : system_error; }
};

// /bin/sh -c command
shell_result run_shell_command(const char* command) noexcept;

}  // namespace quelno::platform
