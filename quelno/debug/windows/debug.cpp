// The failed-check report's system calls on Windows: thread ids, waiting, and
// the trap.

#include <windows.h>

#include "quelno/debug/check.h"
#include "quelno/debug/report.h"
#include "quelno/debug/report_system.h"
#include "quelno/debug/windows/exception_filter.h"

namespace quelno::debug {

long report_thread_id() noexcept { return static_cast<long>(::GetCurrentThreadId()); }

void yield_to_reporting_thread() noexcept {
    if (::SwitchToThread() == 0)
        ::Sleep(0);
}

// The Windows build has no crash reporter: the report stays in the log and in user_message().
void hand_report_to_crash_reporter(const char*) {}

void break_into_crash_path() noexcept {
    // The breakpoint stops an attached debugger here; without one it reaches
    // our exception filter, which logs the stack from this very spot and exits.
    if (debugger_attached() || exception_filter_installed()) {
        __debugbreak();
        return;
    }
    crash_exit();
}

}  // namespace quelno::debug
