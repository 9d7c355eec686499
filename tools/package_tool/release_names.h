#pragma once
// Writing a game's file names into install script lines, so that the
// interpreter reads back exactly the name: quoted arguments (backslash
// escapes), folder references doubled where the line is expanded, and shell
// words for the lines that run commands; and names as bpk prints them.

#include <cstddef>
#include <string>

namespace brennamor::package_tool {

// The quoted script argument that reads back as text.
std::string quoted_argument(const std::string& text);

// text as it must stand in an argument that is expanded ({app} and the like
// are folder references there): every "{" and "}" doubled.
std::string literal_for_expansion(const std::string& text);

// text inside a double-quoted shell word, after expansion: \ " $ ` escaped;
// "<" (which would start one of the interpreter's tags) spelled as printf's
// octal escape.
std::string shell_word_text(const std::string& text);

// Whether a game file's relative path can stand in a script: refuses control
// characters (a line ends at CR), backslashes (the interpreter reads them as
// folder separators), and paths whose argument "{app}/PATH" would exceed the
// interpreter's path limit with a game folder of folder_room bytes.
bool check_release_path(const std::string& path, std::size_t folder_room, std::string& error);

// text as bpk prints it: unchanged unless it holds a control character (a byte
// below 0x20, or 0x7F); then each of those is written as \xHH and each
// backslash doubled. A name from a package or a game folder can then neither
// move the terminal's cursor nor start a line that looks like bpk's own, while
// ordinary names, Windows separators included, print as they always did.
std::string printable_text(const std::string& text);

}  // namespace brennamor::package_tool
