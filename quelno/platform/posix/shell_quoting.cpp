/*
 * Escapes text so that it stays literal inside double quotes for a POSIX shell.
 */
#include "quelno/platform/shell_quoting.h"

namespace quelno::platform {

std::string escape_for_shell(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // These four keep a meaning inside double quotes; a$b becomes a\$b.
        if (c == '\\' || c == '"' || c == '$' || c == '`')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace quelno::platform
