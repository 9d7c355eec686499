#pragma once
// The runtime errors that every backend reports the same way (terminate, out
// of memory, pure virtual calls, Boost's would-be throws): each is a failed-check
// report naming the error, then the crash path.

namespace quelno::debug {

// The report of a runtime error, then the trap into the crash path.
void report_runtime_error(const char* reason);

// The same report without the trap: for a caller already on the crash path.
void log_runtime_error(const char* reason);

// The handlers for std::set_new_handler and std::set_terminate.
void on_new_failure();
[[noreturn]] void on_terminate();

// A call of a pure virtual function: a report of its own, not a plain terminate.
[[noreturn]] void on_pure_virtual_call();

}  // namespace quelno::debug
