/*
 * Reads the install script's lines and arguments by position within a string_view, without copying
 * a line. next_line splits on CR, is_command recognises a command line, and argument_reader steps
 * through its arguments, the quoted ones through read_quoted. read_assert combines these with the
 * number parsers, and expand substitutes folder values into an argument, all under a length limit.
 */
#include "package/script_text.h"

#include <charconv>

namespace brennamor::package::script {

std::string_view next_line(std::string_view script, std::size_t& cursor) noexcept {
    const std::size_t start = cursor;
    std::size_t end = script.find('\r', start);
    if (end == std::string_view::npos) {
        cursor = script.size();
        return script.substr(start);
    }
    // CR and the LF after it.
    cursor = end + 2 < script.size() ? end + 2 : script.size();
    return script.substr(start, end - start);
}

bool is_command(std::string_view line, std::string_view name) noexcept {
    // Example: with name "patch" the line must start with "patch( \"", so a longer name such as
    // "patches( \"" does not match, because its characters after "patch" are "es(".
    return line.size() >= name.size() + 3 && line.substr(0, name.size()) == name &&
           line.substr(name.size(), 3) == "( \"";
}

quoted_end read_quoted(std::string_view line, std::size_t& at, std::string& out, std::size_t limit) {
    out.clear();
    while (at < line.size() && line[at] != '"') {
        // A backslash as the line's last character has nothing to escape and is kept as itself.
        if (line[at] == '\\' && at + 1 < line.size())
            ++at;
        // The check comes before the push, so exactly limit characters are accepted, and out keeps
        // what was read when the text is too long.
        if (out.size() == limit)
            return quoted_end::too_long;
        out.push_back(line[at++]);
    }
    if (at == line.size())
        return quoted_end::unclosed;
    ++at;  // the closing quote
    return quoted_end::closed;
}

bool argument_reader::quoted(std::string& out, std::size_t limit) {
    if (m_at >= m_line.size() || m_line[m_at] != '"') {
        out.clear();
        return false;
    }
    ++m_at;
    // The interpreter takes an argument the line ends inside as ended there.
    return read_quoted(m_line, m_at, out, limit) != quoted_end::too_long;
}

bool argument_reader::separator() noexcept {
    if (m_line.substr(m_at, 2) != ", ")
        return false;
    m_at += 2;
    return true;
}

bool argument_reader::space() noexcept {
    if (m_at >= m_line.size() || m_line[m_at] != ' ')
        return false;
    ++m_at;
    return true;
}

bool argument_reader::bare(std::string_view& out) noexcept {
    // The word runs to the next space, so a trailing comma stays in it; read_assert relies on
    // this.
    std::size_t end = m_line.find(' ', m_at);
    if (end == std::string_view::npos)
        end = m_line.size();
    out = m_line.substr(m_at, end - m_at);
    m_at = end;
    return !out.empty();
}

bool expand(std::string_view text, const folder_table& folders, expansion mode, std::string& out,
            std::size_t limit) {
    out.clear();
    bool after_copied = false;
    const auto append = [&](std::string_view piece) {
        // out never exceeds limit, so limit - out.size() cannot wrap, and any piece that would
        // pass limit is refused.
        if (limit - out.size() < piece.size())
            return false;
        out.append(piece);
        return true;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            if (!append("{"))
                return false;
            after_copied = true;
            i += 2;
        } else if (c == '{') {
            std::size_t close = text.find('}', i + 1);
            if (close == std::string_view::npos)
                close = text.size();
            // With no closing brace, close is the text's size, and i then passes the end, which
            // ends the loop.
            const std::size_t index = folder_table::index_of(text.substr(i + 1, close - i - 1));
            if (!append(mode == expansion::shell ? folders.shell_value(index) : folders.value(index)))
                return false;
            after_copied = false;
            i = close + 1;
        } else if (c == '}' && after_copied) {
            after_copied = false;
            ++i;
        } else {
            const char copied = mode == expansion::path && c == '\\' ? '/' : c;
            if (!append(std::string_view(&copied, 1)))
                return false;
            after_copied = true;
            ++i;
        }
    }
    return true;
}

namespace {

template <int base>
bool parse_unsigned(std::string_view text, std::uint64_t& value) noexcept {
    // Fifteen digits keep any value within 64 bits (10^15 in decimal, 16^15 in hexadecimal);
    // from_chars takes no sign or 0x prefix, and the whole text must be consumed.
    if (text.empty() || text.size() > max_number_length)
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool read_assert(std::string_view line, std::string& path, std::uint64_t& size, std::uint64_t& crc) {
    argument_reader in(line, "assert");
    std::string_view size_text;
    std::string_view crc_text;
    // SIZE is followed by "," and one space, not the usual ", ".
    if (!in.quoted(path, max_text_length) || !in.separator() || !in.bare(size_text) || size_text.back() != ',' ||
        !in.space() || !in.bare(crc_text) || !in.at_end())
        return false;
    // Example: assert( "a", 1234, 1f2e ) gives path "a", size text "1234," whose comma is cut off
    // for parse_decimal, and crc 0x1f2e; bare fails on an empty word, so back() is only reached on
    // a nonempty one.
    return parse_decimal(size_text.substr(0, size_text.size() - 1), size) && parse_hex(crc_text, crc);
}

bool parse_decimal(std::string_view text, std::uint64_t& value) noexcept { return parse_unsigned<10>(text, value); }

bool parse_hex(std::string_view text, std::uint64_t& value) noexcept { return parse_unsigned<16>(text, value); }

bool parse_ratio(std::string_view text, float& value) noexcept {
    float parsed = 1.0f;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Only the start must parse: trailing characters, as in "0.5x", are ignored, and on failure
    // value is left as it was.
    if (error != std::errc() || end == text.data())
        return false;
    // A share outside 0..1 would make the other share negative; NaN would poison both.
    if (!(parsed >= 0.0f))
        parsed = parsed < 0.0f ? 0.0f : 1.0f;
    if (parsed > 1.0f)
        parsed = 1.0f;
    value = parsed;
    return true;
}

}  // namespace brennamor::package::script
