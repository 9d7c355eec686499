#pragma once
// Runs a command line through /bin/sh -c and waits for it.

namespace brennamor::package {

// The command's exit status (128 + the signal's number when a signal ended it).
// When the shell cannot be started, *error is set to the system's error code
// and that code is the result; otherwise *error is 0.
int run_shell_command(const char* command, int* error);

}  // namespace brennamor::package
