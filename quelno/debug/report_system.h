#pragma once
// What the failed-check report asks of the system (each backend's debug.cpp):
// who is reporting, a way to wait while another thread reports, and where the
// finished report goes besides the log.

namespace quelno::debug {

// The calling thread's system id; never 0.
long report_thread_id() noexcept;

// Gives the processor away while another thread holds the report lock.
void yield_to_reporting_thread() noexcept;

// Hands the finished report's text to the crash reporter, where the build has one.
void hand_report_to_crash_reporter(const char* text);

}  // namespace quelno::debug
