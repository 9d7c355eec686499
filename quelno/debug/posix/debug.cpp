// The failed-check report's system calls: thread ids, waiting, the crash
// reporter and the trap.

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "quelno/debug/check.h"
#include "quelno/debug/crash.h"
#include "quelno/debug/crash_reporter.h"
#include "quelno/debug/report.h"
#include "quelno/debug/report_system.h"

namespace quelno::debug {

long report_thread_id() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

void yield_to_reporting_thread() noexcept {
    if (::sched_yield() != 0)
        ::usleep(0);
}

void hand_report_to_crash_reporter(const char* text) { set_user_message(text); }

void break_into_crash_path() noexcept {
    // The trap stops an attached debugger here; without one it reaches our
    // handler, which writes the crash report from this very spot.
    if (debugger_attached() || crash_signal_handlers_installed()) {
        __asm__ volatile("int3");
        return;
    }
    crash_exit();
}

}  // namespace quelno::debug
