#pragma once
// The crash path: what runs after a fatal signal on any thread, or the trap
// that follows a failed check. It writes the exception's description, the last
// error and the call stack into the log, copies the log and writes a minidump
// beside it, hands both to the crash-reporter library, and ends the process
// with exit code 2.

#include "quelno/debug/posix/crash_context.h"

namespace quelno::debug {

// The signals that end in the crash path.
// SIGTERM is not among them: a logout or a `kill` asks the program to stop in
// order (see quelno/platform/termination_signals.h), it is not a crash.
inline constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// Installs our handler (on the alternate stack) for every crash signal. With
// keep_replaced the handlers it replaces are kept to hand the crash on to: the
// crash reporter's, installed just before. Others (the default action, a
// sanitizer's) are not called.
void install_crash_signal_handlers(bool keep_replaced) noexcept;
bool crash_signal_handlers_installed() noexcept;

// Logs "%d: %s" (error number, its text) at level 2 on "debug" when error_number is not 0.
void log_last_error(int error_number) noexcept;

// The three description lines, the last error, the stack, the log copy and the dump.
void prepare_crash_report(const crash_context& context, int error_number) noexcept;

// Hands the crash to the crash reporter's handler and ends the process with exit code 2.
[[noreturn]] void finish_crash(const crash_context& context) noexcept;

// A crash handler that the reporter had installed before ours, called with the crash.
void call_previous_crash_handler(const crash_context& context) noexcept;

}  // namespace quelno::debug
