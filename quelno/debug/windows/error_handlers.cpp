// Runtime errors on Windows: terminate, out of memory, pure virtual calls,
// invalid C runtime parameters, abort and unhandled exceptions.
//
// The Windows build has no crash path of its own yet (no minidump, crash
// reporter or thread snapshots): an unhandled exception writes the failed-check
// report and the stack of the faulting code to the log, then the process ends
// with the crash's exit code.

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/fatal.h"
#include "quelno/debug/report.h"
#include "quelno/debug/runtime_errors.h"
#include "quelno/debug/windows/crash_context.h"
#include "quelno/debug/windows/exception_filter.h"

namespace quelno::debug {

namespace {

std::atomic<bool> g_filter_installed{false};
// The thread that is writing the crash's lines; 0 while none is.
std::atomic<DWORD> g_crashing_thread{0};

// The sub-code that the floating-point report names (the C runtime's SIGFPE
// codes), from the exception code; 0 for exceptions of another kind.
int floating_point_code(DWORD exception_code) noexcept {
    switch (exception_code) {
    case EXCEPTION_FLT_INVALID_OPERATION: return 0x81;
    case EXCEPTION_FLT_DENORMAL_OPERAND: return 0x82;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return 0x83;
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_INT_OVERFLOW: return 0x84;
    case EXCEPTION_FLT_UNDERFLOW: return 0x85;
    case EXCEPTION_FLT_INEXACT_RESULT: return 0x86;
    case EXCEPTION_FLT_STACK_CHECK: return 0x8A;
    default: return 0;
    }
}

// The failed-check report of an exception; the breakpoint after a failed
// check has had its report already.
void report_exception(const EXCEPTION_RECORD& record) {
    char reason[256];
    if (record.ExceptionCode == EXCEPTION_BREAKPOINT)
        return;
    if (record.ExceptionCode == EXCEPTION_ILLEGAL_INSTRUCTION) {
        log_runtime_error("illegal instruction");
        return;
    }
    if (const int code = floating_point_code(record.ExceptionCode); code != 0) {
        std::snprintf(reason, sizeof reason, "floating point error ( %s )", floating_point_error_text(code).data());
        log_runtime_error(reason);
        return;
    }
    std::snprintf(reason, sizeof reason, "unhandled exception 0x%08lx at %p",
                  static_cast<unsigned long>(record.ExceptionCode), record.ExceptionAddress);
    log_runtime_error(reason);
}

// One thread writes the crash's lines; a fault while writing them ends the
// process at once, and a crash on another thread waits for the exit.
void enter_crash() noexcept {
    const DWORD self = ::GetCurrentThreadId();
    DWORD expected = 0;
    if (g_crashing_thread.compare_exchange_strong(expected, self))
        return;
    if (expected == self)
        std::_Exit(crash_exit_code);
    for (;;)
        ::Sleep(INFINITE);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
    enter_crash();
    report_exception(*pointers->ExceptionRecord);
    const crash_context context{pointers};
    print_call_stack("debug", true, 0, 0, &context, nullptr);
    crash_exit();
}

void on_abort(int) {
    enter_crash();
    log_runtime_error("application is aborting");
    print_call_stack("debug", true, 0, 0, nullptr, nullptr);
    crash_exit();
}

void on_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, std::uintptr_t) {
    report_runtime_error("invalid parameter passed to a C runtime function");
    std::_Exit(crash_exit_code);
}

}  // namespace

bool exception_filter_installed() noexcept { return g_filter_installed.load(); }

void initialize_error_handlers() {
    static bool done = false;
    if (done)
        return;
    done = true;

    std::set_new_handler(on_new_failure);
    std::set_terminate(on_terminate);
    ::_set_purecall_handler(on_pure_virtual_call);
    ::_set_invalid_parameter_handler(on_invalid_parameter);
    std::signal(SIGABRT, on_abort);
    ::SetUnhandledExceptionFilter(on_unhandled_exception);
    g_filter_installed.store(true);
}

}  // namespace quelno::debug
