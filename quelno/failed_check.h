#pragma once
// The failed-check idiom. A broken invariant is never recovered from: the report
// goes to the log, and the process ends through the crash path. Declared here,
// below logging and the containers that logging uses; defined by quelno/debug.

namespace quelno::debug {

// Builds the report, logs it line by line and hands it to the crash reporter.
// Sets *do_break when the caller must end through the crash path.
void on_error(bool* do_break, int kind, int reserved, const char* reason, const char* expression,
              const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 9, 10)));

bool debugger_attached() noexcept;

// Stops in the debugger when one is attached; otherwise takes the crash path.
void break_into_crash_path() noexcept;

}  // namespace quelno::debug

#define QUELNO_REPORT(file, function, line, ...)                                                      \
    do {                                                                                              \
        bool quelno_do_break_ = false;                                                                \
        ::quelno::debug::on_error(&quelno_do_break_, 1, 0, "assertion_failed", "fatal error", (file), \
                                  (function), (line), __VA_ARGS__);                                   \
        if (::quelno::debug::debugger_attached() || quelno_do_break_)                                 \
            ::quelno::debug::break_into_crash_path();                                                 \
    } while (0)

// A check at a call site of ours: reports with this file, function and line.
#define QUELNO_CHECK(condition, ...)                                                \
    do {                                                                            \
        if (!(condition))                                                           \
            QUELNO_REPORT(__FILE__, __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__);    \
    } while (0)
