#pragma once
// Text placed inside a double-quoted sh word: the folder values pasted into
// the script's shell commands and the words of a program's command line.

#include <string>
#include <string_view>

namespace quelno {

// Backslash before `\`, `"`, `$` and backtick: inside "..." sh then reads the text as written.
inline std::string escape_for_double_quoted_shell(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace quelno
