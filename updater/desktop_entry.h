#pragma once
// A freedesktop.org desktop entry (a ".desktop" file): the shortcut of this
// platform. Texts are UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace brennamor_updater {

// A shortcut's arguments are one command-line text, as a Windows link holds
// them; they are split by the same rule Windows programs use (white space
// separates, double quotes group, 2n backslashes before a quote are n and the
// quote groups, 2n+1 are n and a literal quote).
std::vector<std::string> split_command_line(std::string_view text);

// The Exec value's arguments quoted by the Desktop Entry rules (each in double
// quotes with `"`, backtick, `$` and `\` escaped, `%` doubled), before the
// string value's own escapes.
std::string desktop_exec_line(const std::string& target, const std::vector<std::string>& arguments);

// A whole entry of Type=Application.
std::string desktop_entry_text(std::string_view name, const std::string& target,
                               const std::vector<std::string>& arguments, std::string_view comment);

// Valid UTF-8 without control characters: what an entry's values may hold.
bool usable_desktop_text(std::string_view text) noexcept;

}  // namespace brennamor_updater
