#pragma once
// What the debug module needs from the rest of the program at run time.

#include <atomic>

namespace quelno::debug {

// Writes a report line to the log (level 2 when is_error, else 4); raw lines carry no prefix.
using log_callback_type = void (*)(const char* channel, bool is_error, bool raw, const char* text);

// Installed by the program's logging set-up; null before.
extern std::atomic<log_callback_type> log_callback;

// The last report, the crash reporter's user message ("\r\n" between lines).
const char* user_message() noexcept;

// Ends the process after a report when no debugger takes it: the crash path.
// Writes nothing but what the engine flushes; exit code 2.
[[noreturn]] void crash_exit() noexcept;

inline constexpr int crash_exit_code = 2;

}  // namespace quelno::debug
