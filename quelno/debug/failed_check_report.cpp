// The failed-check report: its text, built on the stack, logged line by line
// and kept as the crash reporter's user message; one report at a time.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quelno/debug/check.h"
#include "quelno/debug/engine.h"
#include "quelno/debug/fatal.h"
#include "quelno/debug/report.h"
#include "quelno/debug/report_system.h"
#include "quelno/logging/log.h"
#include "quelno/platform/clock.h"
#include "quelno/platform/process.h"

namespace quelno::debug {

engine* engine_pointer = nullptr;
std::atomic<log_callback_type> log_callback{nullptr};

namespace {

constexpr std::size_t report_size = 8192;
constexpr std::size_t description_size = 4096;

char g_user_message[report_size];

// A recursive spin lock keyed by thread id: reports may come from any thread,
// and a report raised while building another on the same thread nests.
struct report_lock_type {
    std::atomic<long> owner{0};
    int count = 0;
} g_report_lock;

void take_report_lock() noexcept {
    const long self = report_thread_id();
    if (g_report_lock.owner.load() == self) {
        ++g_report_lock.count;
        return;
    }
    for (;;) {
        long expected = 0;
        if (g_report_lock.owner.compare_exchange_strong(expected, self))
            break;
        yield_to_reporting_thread();
    }
    g_report_lock.count = 1;
}

void release_report_lock() noexcept {
    if (--g_report_lock.count == 0)
        g_report_lock.owner.exchange(0);
}

// Appends one formatted line to the report and, when the logger can take it, logs it.
class report_builder {
public:
    explicit report_builder(bool log_lines) noexcept : m_log_lines(log_lines) { m_text[0] = '\0'; }

    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char* start = m_text + m_used;
        const std::size_t room = sizeof m_text - m_used;
        va_list args;
        va_start(args, format);
        int length = std::vsnprintf(start, room, format, args);
        va_end(args);
        if (length < 0)
            length = 0;
        if (static_cast<std::size_t>(length) >= room)
            length = static_cast<int>(room - 1);
        log_callback_type callback = log_callback.load();
        if (m_log_lines && callback != nullptr && logging::logging_depth.load() == 0)
            callback("debug", true, false, start);
        m_used += static_cast<std::size_t>(length);
        if (sizeof m_text - m_used > 2) {
            std::memcpy(m_text + m_used, "\r\n", 3);
            m_used += 2;
        }
    }

    const char* text() const noexcept { return m_text; }

private:
    bool m_log_lines;
    char m_text[report_size];
    std::size_t m_used = 0;
};

}  // namespace

const char* user_message() noexcept { return g_user_message; }

bool debugger_attached() noexcept { return platform::debugger_attached(); }

void crash_exit() noexcept { std::_Exit(crash_exit_code); }

void on_error(bool* do_break, int /*kind*/, int reserved, const char* reason, const char* expression,
              const char* file, const char* function, int line, const char* format, ...) {
    // The crash path that follows logs the errno of the failed code, not ours.
    const int saved_errno = errno;
    take_report_lock();

    char description[description_size];
    description[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(description, sizeof description, format, args);
        va_end(args);
    }

    engine* e = engine_pointer;
    const bool handled_elsewhere = e != nullptr && e->has_error_handler();
    // On the stack: a report must still be written when the heap is damaged.
    report_builder builder(!handled_elsewhere);
    builder.line("%s", "");
    builder.line("Error occurred : %s", reason);
    builder.line("Expression    : %s", expression);
    if (format != nullptr)
        builder.line("Description   : %s", description);
    builder.line("File          : %s", file);
    builder.line("Line          : %d", line);
    builder.line("Function      : %s", function);

    if (handled_elsewhere) {
        e->handle_error(reserved, builder.text(), nullptr, true);
        release_report_lock();
        errno = saved_errno;
        return;
    }
    if (e != nullptr) {
        e->before_report(local_report_time());
        if (e->quit_on_error() && !debugger_attached())
            fatal("%s", "");
    }
    *do_break = !debugger_attached();
    std::snprintf(g_user_message, sizeof g_user_message, "%s", builder.text());
    hand_report_to_crash_reporter(g_user_message);
    release_report_lock();
    errno = saved_errno;
}

report_time local_report_time() noexcept {
    const platform::local_time now = platform::local_time_now();
    return report_time{now.year, now.month, now.day, now.hour, now.minute, now.second, now.milliseconds};
}

}  // namespace quelno::debug
