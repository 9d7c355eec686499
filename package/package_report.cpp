/*
 * Keeps one info and one error callback in function-local statics, formats each message with
 * vsnprintf into a stack buffer of report_text_size bytes and passes the text to whichever
 * callback is installed. When no callback is installed, the message is dropped before any
 * formatting is done.
 */
#include "package/package_report.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace brennamor::package {

namespace {

info_message_callback& info_callback() {
    static info_message_callback callback;
    return callback;
}

error_message_callback& error_callback_slot() {
    static error_message_callback callback;
    return callback;
}

}  // namespace

const char* info_message_text(info_messages_enum kind) noexcept {
    static const char* const texts[] = {"cmd",   "extract",           "assert",
                                        "patch", "move_transacted",   "start_transaction",
                                        "commit_transaction"};
    // Any kind at or past info_commit_transaction gets the last text, so the index never runs past
    // the array.
    return texts[kind < info_commit_transaction ? kind : info_commit_transaction];
}

void set_info_callback(info_message_callback callback) { info_callback() = std::move(callback); }

void set_error_message_callback(error_message_callback callback) { error_callback_slot() = std::move(callback); }

void vpackage_info(info_messages_enum kind, const char* format, va_list arguments) {
    if (!info_callback())
        return;
    char text[report_text_size];
    // Longer text is cut to report_text_size - 1 characters and stays null-terminated.
    std::vsnprintf(text, sizeof text, format, arguments);
    info_callback()(kind, text);
}

void vpackage_error(const char* format, va_list arguments) {
    if (!error_callback_slot())
        return;
    char text[report_text_size];
    std::vsnprintf(text, sizeof text, format, arguments);
    error_callback_slot()(text);
}

void package_info(info_messages_enum kind, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vpackage_info(kind, format, arguments);
    va_end(arguments);
}

void report_command_output(std::string_view output) {
    // "a\nb\n" sends "a" and "b"; a trailing newline adds no empty line, though "a\n\nb" sends an
    // empty one between. Empty output sends nothing.
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        const std::string_view line = output.substr(start, end - start);
        // The view is not null-terminated, so the precision limits printing to exactly the line's
        // bytes.
        package_error("command output: %.*s", static_cast<int>(line.size()), line.data());
        start = end + 1;
    }
}

void package_error(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vpackage_error(format, arguments);
    va_end(arguments);
}

}  // namespace brennamor::package
