/*
 * Turns a log call into written lines. A layout is a tree of format_node values joined with
 * operator+, and compile_format flattens it into a printf template with one "%s" per field, plus
 * the order of those fields. vlog formats the message and splits it at each newline. For each
 * piece, write_one_line fills the fields (channel, time, level, message) in that order and passes
 * the finished line to the caller's write callback, with the piece's position among the pieces.
 * logging_depth is raised for the whole of each vlog call. default_format and raw_format are each
 * compiled once, on first use.
 */
#include "quelno/logging/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "quelno/buffer_vector.h"
#include "quelno/platform/clock.h"

namespace quelno::logging {

// One counter shared by all threads: vlog increments it before formatting the message and
// decrements it only after every piece has been passed to the writer.
std::atomic<int> logging_depth{0};

namespace {

// set_writer stores with release and current_writer loads with acquire, so a thread that sees a
// new callback also sees what was written before it was set.
std::atomic<write_callback> g_writer{nullptr};

constexpr std::size_t field_size = 512;
constexpr std::size_t channel_path_size = 256;

format_node leaf(format_specifier_enum specifier) noexcept {
    format_node node;
    node.specifier = specifier;
    return node;
}

// Copies only what fits while keeping a byte for the terminator, and leaves out NUL-terminated;
// once out is full, further text is dropped. For example, with size 8, used 5 and length 4, room
// is 2, so only 2 bytes are copied and used becomes 7. size must be at least 1.
void append(char* out, std::size_t size, std::size_t& used, const char* text, std::size_t length) noexcept {
    if (used >= size - 1)
        return;
    const std::size_t room = size - 1 - used;
    if (length > room)
        length = room;
    std::memcpy(out + used, text, length);
    used += length;
    out[used] = '\0';
}

// A node with left set is an inner node and gets no output of its own: left is compiled before
// right, so fields appear in the template in the order they were written. A field leaf adds one
// "%s", marks its specifier in out.used and appends it to order, which is how write_one_line later
// knows which value goes with each "%s".
void compile_node(const format_node& node, char* text, std::size_t& used, line_format& out,
                  buffer_vector<format_specifier_enum>& order) {
    if (node.left != nullptr) {
        compile_node(*node.left, text, used, out, order);
        if (node.right != nullptr)
            compile_node(*node.right, text, used, out, order);
        return;
    }
    if (node.specifier == specifier_literal) {
        // A literal is printed as it stands, so a "%" in it must not become a conversion.
        for (const char* c = node.literal; *c != '\0'; ++c) {
            if (*c == '%')
                append(text, sizeof out.printf_text, used, "%%", 2);
            else
                append(text, sizeof out.printf_text, used, c, 1);
        }
        return;
    }
    append(text, sizeof out.printf_text, used, "%s", 2);
    const auto index = static_cast<std::size_t>(node.specifier);
    // Skips marking a specifier whose value falls outside the used array.
    if (index < sizeof out.used)
        out.used[index] = 1;
    order.push_back(node.specifier);
}

void format_time(char* out, bool milliseconds) noexcept {
    const platform::local_time now = platform::local_time_now();
    if (milliseconds)
        std::snprintf(out, field_size, "%02d:%02d:%02d.%03d", now.hour, now.minute, now.second, now.milliseconds);
    else
        std::snprintf(out, field_size, "%02d:%02d:%02d", now.hour, now.minute, now.second);
}

// vlog always passes the channel with a trailing ':', which is dropped here; each '/' then becomes
// ':'. For example, "net/http:" becomes "net:http", and ":" (no channel) becomes the empty string.
void format_channel(char* out, const char* channel_path) noexcept {
    std::size_t length = std::strlen(channel_path);
    if (length >= field_size)
        length = field_size - 1;
    std::memcpy(out, channel_path, length);
    if (length > 0 && out[length - 1] == ':')
        --length;
    out[length] = '\0';
    for (char* c = out; *c != '\0'; ++c)
        if (*c == '/')
            *c = ':';
}

// Lays out one line and hands it to the writer.
void write_one_line(write_callback writer, int reserved, const line_format& format, const char* file, int line,
                    const char* function, const char* channel_path, int level, const char* text,
                    int position) {
    // Field i is the value for the i-th "%s" in the template. Entries of values without a matching
    // case stay "", so such a field prints as nothing instead of reading an unset pointer.
    char fields[8][field_size];
    const char* values[6] = {"", "", "", "", "", ""};
    for (std::uint32_t i = 0; i < format.order_size && i < 6; ++i) {
        switch (format.order[i]) {
        case specifier_channel:
            format_channel(fields[i], channel_path);
            values[i] = fields[i];
            break;
        case specifier_time_ms:
            format_time(fields[i], true);
            values[i] = fields[i];
            break;
        case specifier_time:
            format_time(fields[i], false);
            values[i] = fields[i];
            break;
        case specifier_level:
            values[i] = level_name(level);
            break;
        case specifier_message:
            values[i] = text;
            break;
        default:
            break;
        }
    }
    // Room for a whole message plus six fields of full length, so a line is cut only when its
    // fields exceed that.
    char out[max_message_length + 1 + 6 * field_size];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = std::snprintf(out, sizeof out, format.printf_text, values[0], values[1], values[2], values[3],
                               values[4], values[5]);
#pragma GCC diagnostic pop
    if (length < 0)
        length = 0;
    // snprintf returns the length the line would have had; clamping it keeps the length passed to
    // the writer within what out actually holds.
    if (static_cast<std::size_t>(length) >= sizeof out)
        length = static_cast<int>(sizeof out - 1);
    writer(reserved, file, line, function, channel_path, level, out, static_cast<std::size_t>(length), position);
}

void vlog(write_callback writer, int reserved, const line_format& format, const char* file, int line,
          const char* function, const char* channel, int level, const char* message_format, va_list args) {
    char channel_path[channel_path_size];
    // The ':' is always added: "net" becomes "net:" and a null channel becomes ":".
    std::snprintf(channel_path, sizeof channel_path, "%s:", channel != nullptr ? channel : "");

    ++logging_depth;
    char message[max_message_length + 1];
    // A null message format or a vsnprintf failure both produce an empty message, which is still
    // written as one line.
    if (message_format == nullptr)
        message[0] = '\0';
    else if (std::vsnprintf(message, sizeof message, message_format, args) < 0)
        message[0] = '\0';

    if (writer != nullptr) {
        char* start = message;
        bool several = false;
        // Splits the message in place at each '\n'. With "a\nb\nc", "a" goes out as line_first,
        // "b" as line_middle and "c" as line_last. A message without a newline is a single
        // line_first. "a\n" gives "a" as line_first, then an empty line_last.
        for (;;) {
            char* feed = std::strchr(start, '\n');
            if (feed == nullptr) {
                write_one_line(writer, reserved, format, file, line, function, channel_path, level, start,
                               several ? line_last : line_first);
                break;
            }
            *feed = '\0';
            write_one_line(writer, reserved, format, file, line, function, channel_path, level, start,
                           several ? line_middle : line_first);
            several = true;
            start = feed + 1;
        }
    }
    --logging_depth;
}

}  // namespace

const format_node channel_node = leaf(specifier_channel);
const format_node time_ms_node = leaf(specifier_time_ms);
const format_node time_node = leaf(specifier_time);
const format_node level_node = leaf(specifier_level);
const format_node message_node = leaf(specifier_message);

format_node literal(const char* text) noexcept {
    format_node node;
    node.specifier = specifier_literal;
    // Text longer than node.literal is cut to fit, and the literal stays NUL-terminated.
    std::snprintf(node.literal, sizeof node.literal, "%s", text);
    return node;
}

// The new node stores only the addresses of its operands, so they must outlive compile_format. In
// default_format, the temporaries built by literal() last until the end of the full expression,
// which includes the compile_format call.
format_node operator+(const format_node& left, const format_node& right) noexcept {
    format_node node;
    node.left = &left;
    node.right = &right;
    return node;
}

// order collects at most 8 specifiers in a stack buffer; they are copied into out.order only after
// the whole tree has been walked.
void compile_format(const format_node& expression, line_format& out) {
    out = line_format{};
    format_specifier_enum storage[8];
    buffer_vector<format_specifier_enum> order(storage, 8);
    std::size_t used = 0;
    compile_node(expression, out.printf_text, used, out, order);
    out.order_size = static_cast<std::uint32_t>(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        out.order[i] = order[i];
}

// Any level not listed here, including unknown values, is named "trace".
const char* level_name(int level) noexcept {
    switch (level) {
    case level_silent: return "silent";
    case level_error: return "ERROR";
    case level_warning: return "Warning";
    case level_info: return "info";
    case level_debug: return "debug";
    default: return "trace";
    }
}

const line_format& default_format() noexcept {
    // Built once, on the first call, by a function-local static. The compiled layout prints a line
    // such as "net:http <ERROR>\t[hh:mm:ss.mmm]\ttext".
    static const line_format format = [] {
        line_format f;
        compile_format(channel_node + literal(" <") + level_node + literal(">\t") + literal("[") + time_ms_node +
                           literal("]\t") + message_node,
                       f);
        return f;
    }();
    return format;
}

const line_format& raw_format() noexcept {
    static const line_format format = [] {
        line_format f;
        compile_format(message_node, f);
        return f;
    }();
    return format;
}

write_callback current_writer() noexcept { return g_writer.load(std::memory_order_acquire); }

void set_writer(write_callback writer) noexcept { g_writer.store(writer, std::memory_order_release); }

void log(write_callback writer, int reserved, const line_format& format, const char* file, int line,
         const char* function, const char* channel, int level, const char* message_format, ...) {
    va_list args;
    va_start(args, message_format);
    vlog(writer, reserved, format, file, line, function, channel, level, message_format, args);
    va_end(args);
}

// Unlike log, which takes an already compiled format, this compiles layout again on every call.
void log_with_layout(write_callback writer, int reserved, const format_node& layout, const char* file, int line,
                     const char* function, const char* channel, int level, const char* message_format, ...) {
    line_format format;
    compile_format(layout, format);
    va_list args;
    va_start(args, message_format);
    vlog(writer, reserved, format, file, line, function, channel, level, message_format, args);
    va_end(args);
}

}  // namespace quelno::logging
