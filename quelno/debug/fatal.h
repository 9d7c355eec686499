#pragma once
// Ends of the process that the program chooses.

#include <string_view>

namespace quelno::debug {

// Exit code of a fatal exit before the engine's own code is added.
inline constexpr int fatal_exit_code_base = 100000;

// Logs, shows the message (none when empty) and ends the process with
// 100000 + the engine's error code (100001 without an engine).
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void exit_process(int code, const char* message);

// The text that a floating-point report gives for a sub-code (0x81 to 0x8C).
std::string_view floating_point_error_text(int code) noexcept;

// Installs the signal, terminate and new handlers; runs once.
void initialize_error_handlers();

}  // namespace quelno::debug
