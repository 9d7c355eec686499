#include "report_symbolizer.h"

#include <istream>
#include <ostream>
#include <regex>
#include <vector>

namespace bpk {

bool parse_stack_line_position(const std::string& line, stack_line_position& position) {
    static const std::regex fields(
        R"( : module=(.*) build_id=([0-9a-f]+|\?) offset=0x([0-9a-f]{1,16})( inlined)?\r?$)");
    std::smatch match;
    if (!std::regex_search(line, match, fields))
        return false;
    position.module = match[1].str();
    position.build_id = match[2].str();
    position.offset = std::stoull(match[3].str(), nullptr, 16);
    position.inlined = match[4].matched;
    return true;
}

void symbolize_report_text(std::istream& in, std::ostream& out, symbol_store& symbols) {
    // The inlined lines of a frame follow its first line; once that line is
    // expanded from the binary they are already among its frames.
    bool expanded = false;
    for (std::string line; std::getline(in, line);) {
        // The log's lines end in CR LF; a note goes after the line, not after its CR.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        stack_line_position position;
        if (!parse_stack_line_position(line, position)) {
            out << line << '\n';
            expanded = false;
            continue;
        }
        if (position.inlined && expanded)
            continue;
        const symbol_file* file = position.build_id != "?" ? symbols.open(position.build_id) : nullptr;
        const std::vector<quelno::debug::source_frame> frames =
            file != nullptr ? file->frames_at(position.offset) : std::vector<quelno::debug::source_frame>{};
        expanded = !frames.empty();
        if (!expanded) {
            out << line << "  [" << (file == nullptr ? "no symbols for " : "nothing named in ") << position.module
                << (position.build_id != "?" ? " build id " + position.build_id : std::string(" (no build id)"))
                << "]\n";
            continue;
        }
        for (const auto& frame : frames)
            out << frame_text(frame) << '\n';
    }
}

}  // namespace bpk
