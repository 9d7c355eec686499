#pragma once
// The installer's reporting: step info and error messages, formatted here and
// handed to whatever the host (updater, package tool) installed. Install the
// callbacks before a run starts and clear them after it ends, not during one.

#include <cstdarg>
#include <functional>
#include <string_view>

#include "package/installer_types.h"

namespace brennamor::package {

inline constexpr unsigned report_text_size = 2048;

using info_message_callback = std::function<void(info_messages_enum kind, const char* text)>;
using error_message_callback = std::function<void(const char* text)>;

void set_info_callback(info_message_callback callback);
void set_error_message_callback(error_message_callback callback);

void package_info(info_messages_enum kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// What a failed command wrote, one error message a line, so that a publisher
// can see why it failed.
void report_command_output(std::string_view output);
void package_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vpackage_info(info_messages_enum kind, const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
void vpackage_error(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

}  // namespace brennamor::package
