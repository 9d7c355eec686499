#pragma once
// Process-level questions of the platform.

#include <string>

namespace quelno::platform {

// A tracer (debugger) is attached to this process.
bool debugger_attached() noexcept;

// The path of this process's executable.
std::string executable_path();

// A path that opens the image this process runs, even after an update replaced
// the file on disk (the executable's path would then name the new file).
const char* running_image() noexcept;

// Writes to a peer that went away fail with EPIPE instead of ending the process.
void ignore_broken_pipe_signal() noexcept;

// Counts the processes whose executable's file name is name; -1 when the process list cannot be read.
int count_processes_named(const char* name) noexcept;

}  // namespace quelno::platform
