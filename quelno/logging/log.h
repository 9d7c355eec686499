#pragma once
// The one log call of the program. A call names a channel, a level, the caller's
// source file, line and full function signature, and a printf-style message. The
// message is formatted on the caller's stack, split at line feeds, laid out by a
// compiled line format and handed line by line to one writer function.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quelno::logging {

enum level_enum : int {
    level_silent = 1,
    level_error = 2,
    level_warning = 3,
    level_info = 4,
    level_debug = 5,
    level_trace = 6,
};

inline constexpr std::size_t max_message_length = 16383;

// Position of a line inside its message.
enum line_position : int { line_middle = 0, line_first = 1, line_last = 2 };

// Called once per finished line. channel carries its trailing ":".
using write_callback = void (*)(int reserved, const char* file, int line, const char* function,
                                const char* channel, int level, const char* text, std::size_t length,
                                int position);

enum format_specifier_enum : std::int32_t {
    specifier_reserved = 1,
    specifier_channel = 2,
    specifier_time_ms = 3,
    specifier_time = 4,
    specifier_level = 5,
    specifier_message = 6,
    specifier_literal = 7,
};

// A format expression: pairs of nodes built with "+", leaves naming a field or a literal.
struct format_node {
    const format_node* left = nullptr;
    const format_node* right = nullptr;
    format_specifier_enum specifier = specifier_literal;
    char literal[128] = {};
};

format_node literal(const char* text) noexcept;
format_node operator+(const format_node& left, const format_node& right) noexcept;

// The constant leaves, one per field.
extern const format_node channel_node;
extern const format_node time_ms_node;
extern const format_node time_node;
extern const format_node level_node;
extern const format_node message_node;

// The compiled layout: a printf text and the fields in the order they appear in it.
struct line_format {
    char printf_text[512] = {};
    std::uint8_t used[8] = {};
    format_specifier_enum order[8] = {};
    std::uint32_t order_size = 0;
};

void compile_format(const format_node& expression, line_format& out);
const char* level_name(int level) noexcept;

// The process-wide default layout "%s <%s>\t[%s]\t%s" and the message-only layout.
const line_format& default_format() noexcept;
const line_format& raw_format() noexcept;

// The writer that log calls use; empty until the program installs one.
write_callback current_writer() noexcept;
void set_writer(write_callback writer) noexcept;

// Non-zero while some thread is inside a log call.
extern std::atomic<int> logging_depth;

void log(write_callback writer, int reserved, const line_format& format, const char* file, int line,
         const char* function, const char* channel, int level, const char* message_format, ...)
    __attribute__((format(printf, 9, 10)));

// As log, with a layout compiled for this one call.
void log_with_layout(write_callback writer, int reserved, const format_node& layout, const char* file,
                     int line, const char* function, const char* channel, int level,
                     const char* message_format, ...) __attribute__((format(printf, 9, 10)));

}  // namespace quelno::logging

#define QUELNO_LOG(channel, level, ...)                                                               \
    ::quelno::logging::log(::quelno::logging::current_writer(), 0, ::quelno::logging::default_format(), \
                           __FILE__, __LINE__, __PRETTY_FUNCTION__, (channel), (level), __VA_ARGS__)
