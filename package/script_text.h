#pragma once
// Reading the install script's text.
//
// Grammar (lines end with CR LF; the last line may lack it):
//   line      = command "( " argument { ", " argument } " )"
//   argument  = '"' { char | "\" char } '"'   |   bare number
//   command   = cmd | extract | move_transacted | start_transaction
//             | commit_transaction | assert | patch
// A command is known by its line starting with the name, "( " and a quote.
// Inside arguments, {name} is a folder of the folder table and {{ is one "{".
//
// Everything here is bounded: a line, an argument and an expanded path each
// have a limit, and text over it is refused rather than cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/folder_table.h"

namespace brennamor::package::script {

inline constexpr std::size_t max_line_length = 4095;
inline constexpr std::size_t max_text_length = 4095;  // a command, raw or expanded
inline constexpr std::size_t max_path_length = 259;   // 260 with the terminator
inline constexpr std::size_t max_number_length = 15;

// The line at cursor (up to its CR, or the end), the cursor moved past the CR
// and the character after it.
std::string_view next_line(std::string_view script, std::size_t& cursor) noexcept;

// Whether line starts a command of this name: name, "( " and a quote.
bool is_command(std::string_view line, std::string_view name) noexcept;

enum class quoted_end { closed, unclosed, too_long };

// The text of a quoted argument that starts at line[at], just after its
// opening quote: up to the closing quote (or the line's end), a backslash
// taking the next character as it is. at ends past the closing quote. Whether
// the quote was closed, or too_long (out cut short) when the text is longer
// than limit.
quoted_end read_quoted(std::string_view line, std::size_t& at, std::string& out, std::size_t limit);

// Reads arguments of one line, front to back.
class argument_reader {
public:
    // Positioned on the first argument of a command line of this name.
    argument_reader(std::string_view line, std::string_view command) noexcept
        : m_line(line), m_at(command.size() + 2) {}

    // A quoted argument: up to the closing quote (or the line's end), a
    // backslash taking the next character as it is. False when it is longer
    // than limit or there is no quote here.
    bool quoted(std::string& out, std::size_t limit);
    // Steps over ", " to the next argument; false when the line does not go on so.
    bool separator() noexcept;
    // Steps over one space.
    bool space() noexcept;
    // A bare word up to the next space (or the line's end).
    bool bare(std::string_view& out) noexcept;
    // The rest of the line from here.
    std::string_view rest() const noexcept { return m_line.substr(m_at); }
    // Whether the line ends here as a command ends: exactly " )". Anything
    // else after the last argument (a second command of a script saved with
    // bare LF line ends, the rest of a badly quoted argument) makes the line
    // malformed rather than ignored.
    bool at_end() const noexcept { return rest() == " )"; }

private:
    std::string_view m_line;
    std::size_t m_at;
};

enum class expansion { path, shell };

// Replaces {name} by the folder's value and {{ by "{"; a "}" right after a
// copied character is dropped; a "{" without "}" takes the rest as the name.
// For a path, the script's backslashes are folder separators and become "/"
// (folder values are kept as they are); for a shell command the values are
// escaped for a double-quoted word. False when the result exceeds limit.
bool expand(std::string_view text, const folder_table& folders, expansion mode, std::string& out,
            std::size_t limit);

// assert( "PATH", SIZE, CRC ): the path as written (unexpanded), SIZE in
// decimal and CRC in hexadecimal. False when the line is not of that form
// (up to its closing " )").
bool read_assert(std::string_view line, std::string& path, std::uint64_t& size, std::uint64_t& crc);

// Up to 15 decimal digits.
bool parse_decimal(std::string_view text, std::uint64_t& value) noexcept;
// Up to 15 hexadecimal digits.
bool parse_hex(std::string_view text, std::uint64_t& value) noexcept;
// A decimal fraction read the same whatever the process's locale; the delta
// share of an rbspatch, kept within 0..1 (a value that is not a number reads as 1).
bool parse_ratio(std::string_view text, float& value) noexcept;

}  // namespace brennamor::package::script
