/*
 * Fatal exits format their message on the stack and hand it to exit_process. exit_process logs an
 * empty line and the call stack when a log callback is set and logging_depth is zero, lets the
 * engine run on_fatal_exit, and logs and shows a non-empty message in a prompt. It then flushes
 * every output stream and ends with std::_Exit, so no destructors or atexit handlers run.
 */
#include "quelno/debug/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/engine.h"
#include "quelno/debug/report.h"
#include "quelno/logging/log.h"
#include "quelno/platform/user_prompt.h"

namespace quelno::debug {

void fatal(const char* format, ...) {
    char message[4096];
    message[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    const int code = fatal_exit_code_base + (engine_pointer != nullptr ? engine_pointer->error_code() : 1);
    exit_process(code, message);
}

void exit_process(int code, const char* message) {
    log_callback_type callback = log_callback.load();
    if (callback != nullptr && logging::logging_depth.load() == 0) {
        callback("debug", false, false, "");
        // Leaves out this function's own frame.
        print_call_stack("debug", false, 1, 0, nullptr, nullptr);
    }
    if (engine_pointer != nullptr)
        engine_pointer->on_fatal_exit();
    if (message != nullptr && message[0] != '\0') {
        // The box may have nobody to show it to: the log keeps the reason.
        if (logging::logging_depth.load() == 0)
            QUELNO_LOG("prompt", logging::level_warning, "%s: %s", "Error", message);
        platform::user_prompt("Error", message, platform::prompt_buttons::ok);
    }
    // std::_Exit does not flush stdio buffers, so this is the last chance for buffered output to
    // reach its files.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace quelno::debug
