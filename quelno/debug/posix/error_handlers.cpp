// The crash signals: some give a runtime-error report first, and all of them,
// like the trap after a report, take the crash path.

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "quelno/debug/check.h"
#include "quelno/debug/crash.h"
#include "quelno/debug/crash_reporter.h"
#include "quelno/debug/fatal.h"
#include "quelno/debug/report.h"
#include "quelno/debug/runtime_errors.h"
#include "quelno/platform/signal_stack.h"

namespace quelno::debug {

namespace {

constexpr int signal_limit = 65;
// A crash path that hangs (a lock held by a thread it interrupted) still ends
// the process, with the crash's exit code; long enough for the crash reporter
// to send a report over a slow line.
constexpr unsigned crash_deadline_seconds = 180;

struct sigaction g_previous[signal_limit];
std::atomic<bool> g_handlers_installed{false};
// The thread that is writing the crash report; 0 while none is.
std::atomic<long> g_crashing_thread{0};

// The sub-code that the floating-point report names, from the signal's si_code.
int floating_point_code(const siginfo_t* info) noexcept {
    if (info == nullptr || info->si_code <= 0)
        return 0x8C;  // sent by kill() or raise(), not by an instruction
    switch (info->si_code) {
    case FPE_INTDIV:
    case FPE_FLTDIV: return 0x83;
    case FPE_INTOVF:
    case FPE_FLTOVF: return 0x84;
    case FPE_FLTUND: return 0x85;
    case FPE_FLTRES: return 0x86;
    case FPE_FLTINV: return 0x81;
    default: return 0;
    }
}

// The runtime-error report that some signals give before the crash path.
void report_signal(int signal_number, const siginfo_t* info) {
    switch (signal_number) {
    case SIGABRT: log_runtime_error("application is aborting"); break;
    case SIGFPE: {
        char reason[256];
        std::snprintf(reason, sizeof reason, "floating point error ( %s )",
                      floating_point_error_text(floating_point_code(info)).data());
        log_runtime_error(reason);
        break;
    }
    case SIGILL: log_runtime_error("illegal instruction"); break;
    default: break;
    }
}

void on_crash_deadline(int) { ::_exit(crash_exit_code); }

void arm_crash_deadline() {
    struct sigaction action {};
    action.sa_handler = on_crash_deadline;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(crash_deadline_seconds);
}

void on_crash_signal(int signal_number, siginfo_t* info, void* machine_context) {
    // The interrupted code's errno, before anything here changes it.
    const int error_number = errno;
    const long self = static_cast<long>(::syscall(SYS_gettid));
    long expected = 0;
    if (!g_crashing_thread.compare_exchange_strong(expected, self)) {
        // A fault while writing the report ends at once; a crash on another
        // thread waits for the report under way, which ends the process.
        if (expected == self)
            ::_exit(crash_exit_code);
        for (;;)
            ::pause();
    }
    arm_crash_deadline();
    report_signal(signal_number, info);
    const crash_context context{signal_number, info, static_cast<const ucontext_t*>(machine_context)};
    prepare_crash_report(context, error_number);
    finish_crash(context);
}

}  // namespace

void install_crash_signal_handlers(bool keep_replaced) noexcept {
    struct sigaction action {};
    action.sa_sigaction = on_crash_signal;
    // Not deferred: a fault inside the handler must come back to it (and end
    // the process with our code) instead of killing it by the default action.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal_number : crash_signals) {
        struct sigaction replaced {};
        ::sigaction(signal_number, &action, &replaced);
        if (keep_replaced && replaced.sa_sigaction != on_crash_signal)
            g_previous[signal_number] = replaced;
    }
    g_handlers_installed.store(true);
}

bool crash_signal_handlers_installed() noexcept { return g_handlers_installed.load(); }

void call_previous_crash_handler(const crash_context& context) noexcept {
    const struct sigaction& previous = g_previous[context.signal_number];
    if ((previous.sa_flags & SA_SIGINFO) == 0 || previous.sa_sigaction == nullptr)
        return;  // the default action or nothing: our exit follows
    previous.sa_sigaction(context.signal_number, const_cast<siginfo_t*>(context.info),
                          const_cast<ucontext_t*>(context.context));
}

void initialize_error_handlers() {
    static bool done = false;
    if (done)
        return;
    done = true;

    // The main thread's stack for the handlers; other threads install their own.
    static platform::alternate_signal_stack main_thread_stack;
    // The unwinder loads its library at the first use; not inside a crash.
    void* frames[4];
    ::backtrace(frames, 4);
    set_crash_reporting_on();
    install_crash_signal_handlers(false);

    std::set_new_handler(on_new_failure);
    std::set_terminate(on_terminate);
}

}  // namespace quelno::debug

