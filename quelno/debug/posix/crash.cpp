/*
 * Builds the crash path's report. The exception's description, the saved errno and the stack of
 * the crashed code go to the log first. Then, with an engine, a copy of the log and a minidump are
 * written and attached to the crash reporter before its flags are set. finish_crash hands the
 * signal on to the previous handler and ends the process if that returns.
 */
#include "quelno/debug/crash.h"

#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/check.h"
#include "quelno/debug/crash_reporter.h"
#include "quelno/debug/engine.h"
#include "quelno/debug/exception_description.h"
#include "quelno/debug/minidump.h"
#include "quelno/debug/report.h"
#include "quelno/logging/log.h"

namespace quelno::debug {

namespace {

constexpr std::size_t report_path_size = 260;

void log_error_line(const char* text) {
    log_callback_type callback = log_callback.load();
    if (callback != nullptr && logging::logging_depth.load() == 0)
        callback("debug", true, false, text);
}

// The description block: the exception's text between two empty lines.
void log_description(const crash_context& context) {
    // A missing ucontext or siginfo turns the stack pointer, fault address and code into 0 before
    // the overflow test.
    const auto stack_pointer = static_cast<std::uintptr_t>(context.context != nullptr
                                                               ? context.context->uc_mcontext.gregs[REG_RSP]
                                                               : 0);
    const auto fault = context.info != nullptr ? reinterpret_cast<std::uintptr_t>(context.info->si_addr) : 0;
    const int code = context.info != nullptr ? context.info->si_code : 0;
    // Only a SIGSEGV near the stack pointer is described as a stack overflow.
    const bool overflow = context.signal_number == SIGSEGV && fault_near_stack_pointer(fault, stack_pointer);
    const char* description = exception_description(exception_code_for(context.signal_number, code, overflow));
    log_error_line("");
    log_error_line(description);
    log_error_line("");
    // A debugger's user sees what happened in the reporter's text too, when no report set one.
    if (!user_message_set() && debugger_attached()) {
        char message[16384];
        std::snprintf(message, sizeof message, "%s\r\n\r\n", description);
        set_user_message(message);
    }
}

// Matches the callback that save_log_copy takes, so each saved log file is attached to the report.
void add_saved_file(const char* path) { add_report_file(path); }

}  // namespace

void log_last_error(int error_number) noexcept {
    if (error_number == 0)
        return;
    char text[256];
    // The GNU strerror_r may answer with a static text instead of filling ours.
    const char* message = ::strerror_r(error_number, text, sizeof text);
    char line[300];
    std::snprintf(line, sizeof line, "%d: %s", error_number, message);
    log_error_line(line);
}

// The minidump is attached only when make_report_file_name gave a non-empty name and
// write_minidump succeeded; without an engine, neither a log copy nor a dump is made.
void prepare_crash_report(const crash_context& context, int error_number) noexcept {
    log_description(context);
    log_last_error(error_number);
    print_call_stack("debug", true, 0, 0, &context, nullptr);

    const report_time time = local_report_time();
    engine* e = engine_pointer;
    if (e != nullptr) {
        e->before_report(time);
        e->save_log_copy(time, "", add_saved_file);
        char dump[report_path_size];
        e->make_report_file_name(dump, time, "", ".dmp");
        if (dump[0] != '\0' && write_minidump(dump, context))
            add_report_file(dump);
    }
    set_crash_report_flags();
}

// If the previous handler returns, _exit ends the process with crash_exit_code without running
// exit handlers.
void finish_crash(const crash_context& context) noexcept {
    call_previous_crash_handler(context);
    ::_exit(crash_exit_code);
}

}  // namespace quelno::debug
