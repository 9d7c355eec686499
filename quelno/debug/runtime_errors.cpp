// Runtime errors and the Boost throw hook all end in the same failed-check
// report; the backend's handlers (signals, exception filters) then take the crash path.

#include "quelno/debug/runtime_errors.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/throw_exception.hpp>

#include "quelno/debug/check.h"
#include "quelno/debug/fatal.h"
#include "quelno/debug/report.h"

namespace quelno::debug {

std::string_view floating_point_error_text(int code) noexcept {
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

void log_runtime_error(const char* reason) {
    bool do_break = false;
    on_error(&do_break, 1, 0, "assertion_failed", "fatal error", "initialize_win_xbox360", "handler_base", 39,
             "error handler is invoked: %s", reason);
}

void report_runtime_error(const char* reason) {
    QUELNO_REPORT("initialize_win_xbox360", "handler_base", 39, "error handler is invoked: %s", reason);
}

void on_new_failure() { report_runtime_error("out of memory"); }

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
    report_runtime_error(reason);
    std::_Exit(crash_exit_code);
}

void on_pure_virtual_call() {
    report_runtime_error("pure virtual function call");
    std::_Exit(crash_exit_code);
}

}  // namespace quelno::debug

// Where the C++ runtime sends a call of a pure virtual function.
extern "C" void __cxa_pure_virtual() { quelno::debug::on_pure_virtual_call(); }

namespace boost {

// Boost is built not to throw here: where it would, the program reports and ends.
void throw_exception(const std::exception& e) {
    QUELNO_REPORT("debug", "boost::throw_exception", 71, "boost::throw_exception: %s", e.what());
    std::abort();
}

void throw_exception(const std::exception& e, const boost::source_location&) { throw_exception(e); }

}  // namespace boost
