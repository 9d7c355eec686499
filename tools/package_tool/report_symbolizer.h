#pragma once
// Symbolizing the text of a crash report (a log copy or report.txt): each stack
// line that carries its module's build id and offset becomes the frames it
// stands for, named from the unstripped binary; every other line passes as it is.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "symbol_files.h"

namespace bpk {

// The position fields at the end of a stack line.
struct stack_line_position {
    std::string module;
    std::string build_id;  // "?" when the module had none
    std::uint64_t offset = 0;
    bool inlined = false;
};

// False when line is not a stack line with a position.
bool parse_stack_line_position(const std::string& line, stack_line_position& position);

// Reads the report from in and writes it to out symbolized. Lines whose module
// has no symbols at hand stay as they were, with a note.
void symbolize_report_text(std::istream& in, std::ostream& out, symbol_store& symbols);

}  // namespace bpk
