#pragma once
// Folder values pasted into the command lines that run_shell_command runs
// (an install script's cmd lines), escaped for that system's shell.
//
// POSIX (sh): a backslash before `\`, `"`, `$` and backtick, so that the value
// reads as written inside a double-quoted word.
// Windows (cmd.exe): a "^" before every "^" and "&", so that the value reads as
// written where it stands unquoted in the command.

#include <string>
#include <string_view>

namespace quelno::platform {

std::string escape_for_shell(std::string_view text);

}  // namespace quelno::platform
