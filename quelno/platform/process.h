#pragma once
// Process-level questions of the platform.

#include <string>

namespace quelno::platform {

// A tracer (debugger) is attached to this process.
bool debugger_attached() noexcept;

// The path of this process's executable.
std::string executable_path();

// Counts the processes whose executable's file name is name; -1 when the process list cannot be read.
int count_processes_named(const char* name) noexcept;

}  // namespace quelno::platform
