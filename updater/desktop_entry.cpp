/*
 * Writes the text of a desktop entry that launches a program with arguments, with the target also
 * used as the icon. Also splits a command line into arguments by backslash and quote rules, and
 * accepts text only when it is well-formed UTF-8 without control characters. escape_value escapes
 * only backslashes, so usable_desktop_text must accept every text before it goes into an entry.
 */
#include "updater/desktop_entry.h"

#include <cstdint>

namespace brennamor_updater {

namespace {

// A string value's one escape that its texts need: control characters are
// refused before (usable_desktop_text), so only the backslash remains.
std::string escape_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// Example: a$b%c becomes "a\$b%%c".
std::string quote_argument(const std::string& argument) {
    std::string out = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        else if (c == '%')
            out += '%';  // "%%" is a literal percent sign, not a field code
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Backslashes are literal unless a quote follows. Then each pair gives one backslash, and an odd
// one makes the quote literal. Example: a "b c" d\"e gives a, b c and d"e; "" gives one empty
// argument; blank text gives none.
std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> arguments;
    std::size_t at = 0;
    for (;;) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        if (at == text.size())
            return arguments;
        std::string argument;
        bool quoted = false;
        while (at < text.size() && (quoted || (text[at] != ' ' && text[at] != '\t'))) {
            std::size_t backslashes = 0;
            while (at < text.size() && text[at] == '\\') {
                ++backslashes;
                ++at;
            }
            if (at < text.size() && text[at] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1)
                    argument += '"';
                else
                    quoted = !quoted;
                ++at;
            } else {
                argument.append(backslashes, '\\');
                // After backslashes not followed by a quote, nothing more is consumed; the next
                // character is handled on the next pass.
                if (backslashes == 0)
                    argument += text[at++];
            }
        }
        arguments.push_back(std::move(argument));
    }
}

std::string desktop_exec_line(const std::string& target, const std::vector<std::string>& arguments) {
    std::string line = quote_argument(target);
    for (const std::string& argument : arguments)
        line += " " + quote_argument(argument);
    return line;
}

std::string desktop_entry_text(std::string_view name, const std::string& target,
                               const std::vector<std::string>& arguments, std::string_view comment) {
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text += "Name=" + escape_value(name) + "\n";
    if (!comment.empty())
        text += "Comment=" + escape_value(comment) + "\n";
    // Backslashes are escaped twice, once for the Exec quoting and once for the string value: a\b
    // becomes "a\\\\b" in the file.
    text += "Exec=" + escape_value(desktop_exec_line(target, arguments)) + "\n";
    text += "Icon=" + escape_value(target) + "\n";
    return text;
}

bool usable_desktop_text(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == 0x7f)
            return false;
        // A byte is accepted only as the first byte of a sequence; 0xC0 and 0xC1 are refused,
        // since they can only start overlong forms.
        std::size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        if (length == 0 || (length == 2 && c < 0xc2) || at + length > text.size())
            return false;
        // 0x7f >> length keeps the lead byte's payload bits, 0x1f, 0x0f or 0x07. Example: 0xC3
        // 0xA9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        std::uint32_t code = length == 1 ? c : c & (0x7f >> length);
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong three- and four-byte forms, values above 0x10FFFF, and surrogates are refused.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
            (code >= 0xd800 && code <= 0xdfff))
            return false;
        at += length;
    }
    return true;
}

}  // namespace brennamor_updater
