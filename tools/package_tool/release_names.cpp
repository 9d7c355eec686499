/*
 * Escapes names for the places they appear: script arguments, expanded arguments, shell words
 * inside cmd lines, and bpk's own terminal output. It also checks that a game path can stand in a
 * script line at all.
 */
#include "release_names.h"

#include <algorithm>
#include <cstdio>

#include "package/script_text.h"

namespace brennamor::package_tool {

namespace {

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

// Only backslash and double quote are escaped. For example, a"b becomes "a\"b".
std::string quoted_argument(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// Each brace is doubled, so "x{y}" becomes "x{{y}}" and is not taken for a folder reference.
std::string literal_for_expansion(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '{' || c == '}')
            out += c;
    }
    return out;
}

std::string shell_word_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '<') {
            out += "$(printf '\\074')";
            continue;
        }
        if (c == '\\' || c == '"' || c == '$' || c == '`')
            out += '\\';
        out += c;
    }
    return out;
}

// The room check counts "/" plus the escaped name plus folder_room against the interpreter's path
// limit. Braces therefore cost twice here, just as they do in the written line.
bool check_release_path(const std::string& path, std::size_t folder_room, std::string& error) {
    for (const char c : path) {
        if (is_control(c)) {
            error = "the name \"" + path + "\" holds a control character, which an install script cannot carry";
            return false;
        }
        if (c == '\\') {
            error = "the name \"" + path + "\" holds a backslash, which the installer reads as a folder separator";
            return false;
        }
    }
    const std::size_t limit = package::script::max_path_length;
    const std::size_t written = 1 + literal_for_expansion(path).size();  // "/" and the name, after "{app}"
    if (written + folder_room > limit) {
        error = "the path \"" + path + "\" is too long: with a game folder of " + std::to_string(folder_room) +
                " bytes it would exceed the installer's limit of " + std::to_string(limit) + " bytes";
        return false;
    }
    return true;
}

// Plain text is returned untouched. Only when a control character is present are backslashes
// doubled too, so that an escape such as \x1b cannot be confused with a literal backslash.
std::string printable_text(const std::string& text) {
    if (std::none_of(text.begin(), text.end(), is_control))
        return text;
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (is_control(c)) {
            char escape[5];
            // The 5 bytes hold "\x", two hex digits and the terminator.
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace brennamor::package_tool
