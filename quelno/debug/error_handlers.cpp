// Runtime errors (signals, terminate, out of memory) and the Boost throw hook all
// end in the same failed-check report.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include <boost/throw_exception.hpp>

#include "quelno/debug/check.h"
#include "quelno/debug/fatal.h"
#include "quelno/debug/report.h"

namespace quelno::debug {

namespace {

constexpr std::size_t alternate_stack_size = 256 * 1024;

void handler_base(const char* reason) {
    QUELNO_REPORT("initialize_win_xbox360", "handler_base", 39, "error handler is invoked: %s", reason);
}

const char* floating_point_text(int code) noexcept {
    switch (code) {
    case 0x81: return "invalid instruction (SNaN, probably, uninitialized variable)";
    case 0x82: return "denormal occured";
    case 0x83: return "division by zero";
    case 0x84: return "overflow";
    case 0x85: return "underflow";
    case 0x86: return "inexact result";
    case 0x87: return "_FPE_UNEMULATED";
    case 0x88: return "negative value passed to sqrt";
    case 0x8A: return "stack overflow";
    case 0x8B: return "stack underflow";
    case 0x8C: return "someone raised signal SIGFPE";
    default: return "";
    }
}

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

void on_signal(int signal_number, siginfo_t* info, void*) {
    // A second fault while reporting goes straight to the exit.
    static std::atomic<bool> inside{false};
    if (inside.exchange(true))
        ::_exit(crash_exit_code);
    switch (signal_number) {
    case SIGABRT: handler_base("application is aborting"); break;
    case SIGFPE: {
        char reason[256];
        std::snprintf(reason, sizeof reason, "floating point error ( %s )",
                      floating_point_text(floating_point_code(info)));
        handler_base(reason);
        break;
    }
    case SIGILL: handler_base("illegal instruction"); break;
    case SIGTERM: handler_base("termination with exit code 3"); break;
    case SIGSEGV: handler_base("access violation"); break;
    case SIGBUS: handler_base("bus error"); break;
    default: break;
    }
    ::_exit(crash_exit_code);
}

void on_new_failure() { handler_base("out of memory"); }

void on_terminate() {
    char reason[512] = "terminate called";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            std::snprintf(reason, sizeof reason, "unhandled exception: %s", e.what());
        } catch (...) {
            std::snprintf(reason, sizeof reason, "unhandled exception");
        }
    }
    handler_base(reason);
    ::_exit(crash_exit_code);
}

}  // namespace

std::string_view floating_point_error_text(int code) noexcept { return floating_point_text(code); }

void initialize_error_handlers() {
    static bool done = false;
    if (done)
        return;
    done = true;

    // The handlers run on their own stack, so that a stack overflow can still be reported.
    static char alternate_stack[alternate_stack_size];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGABRT, SIGFPE, SIGILL, SIGTERM, SIGSEGV, SIGBUS})
        ::sigaction(signal_number, &action, nullptr);

    std::set_new_handler(on_new_failure);
    std::set_terminate(on_terminate);
}

}  // namespace quelno::debug

namespace boost {

// Boost is built not to throw here: where it would, the program reports and ends.
void throw_exception(const std::exception& e) {
    QUELNO_REPORT("debug", "boost::throw_exception", 71, "boost::throw_exception: %s", e.what());
    std::abort();
}

void throw_exception(const std::exception& e, const boost::source_location&) { throw_exception(e); }

}  // namespace boost
