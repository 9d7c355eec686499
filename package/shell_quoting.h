#pragma once
// Text placed inside a double-quoted sh word: the folder values pasted into
// the script's shell commands and the paths on the mspatch kind's command line.

#include <string>
#include <string_view>

namespace brennamor::package {

// Backslash before `\`, `"`, `$` and backtick: inside "..." sh then reads the text as written.
std::string escape_for_double_quoted_shell(std::string_view text);

}  // namespace brennamor::package
