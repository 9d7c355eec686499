#include "quelno/debug/fatal.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "quelno/debug/engine.h"
#include "quelno/debug/report.h"
#include "quelno/logging/log.h"
#include "quelno/platform/user_prompt.h"

namespace quelno::debug {

namespace {

// Writes the call stack to the log, leaving out the innermost frames (this
// function and its caller). Only stack buffers: no symbol demangling.
void log_call_stack(log_callback_type callback) {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    for (int i = 2; i < count; ++i) {
        char line[512];
        Dl_info info{};
        if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
            const auto offset = reinterpret_cast<const char*>(frames[i]) - static_cast<const char*>(info.dli_saddr);
            std::snprintf(line, sizeof line, "%p %s+0x%tx (%s)", frames[i], info.dli_sname, offset,
                          info.dli_fname != nullptr ? info.dli_fname : "?");
        } else if (info.dli_fname != nullptr) {
            const auto offset = reinterpret_cast<const char*>(frames[i]) - static_cast<const char*>(info.dli_fbase);
            std::snprintf(line, sizeof line, "%p %s+0x%tx", frames[i], info.dli_fname, offset);
        } else {
            std::snprintf(line, sizeof line, "%p", frames[i]);
        }
        callback("debug", false, false, line);
    }
}

}  // namespace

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
        log_call_stack(callback);
    }
    if (engine_pointer != nullptr)
        engine_pointer->on_fatal_exit();
    if (message != nullptr && message[0] != '\0')
        platform::user_prompt("Error", message, platform::prompt_buttons::ok);
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace quelno::debug
