/*
 * Reads install script text the way its interpreter splits it: CR LF lines, with the name on every
 * line that starts with the extract prefix read by the interpreter's own quote reader. It also
 * splits plain name lists and checks package names as relative paths.
 */
#include "script_files.h"

#include <sstream>

#include "package/script_text.h"

namespace brennamor::package_tool {

namespace {

constexpr const char extract_prefix[] = "extract( \"";

}  // namespace

bool read_closed_quote(const std::string& line, std::size_t& position, std::string& out) {
    // The interpreter would take an unclosed quote as ended by the line; a
    // script we package must not lean on that.
    return package::script::read_quoted(line, position, out, std::string::npos) == package::script::quoted_end::closed;
}

bool extracted_files(const std::string& script, std::vector<std::string>& names, std::string& error) {
    names.clear();
    std::size_t start = 0;
    std::size_t line_number = 1;
    while (start < script.size()) {
        std::size_t end = script.find('\r', start);
        const std::size_t feed = script.find('\n', start);
        // An LF before the next CR, or with no CR left, ends a line by LF alone; a last line with
        // no line end at all is accepted.
        if (feed != std::string::npos && (end == std::string::npos || feed < end)) {
            error = "line " + std::to_string(line_number) + " ends without CR LF; the interpreter needs CR LF line ends";
            return false;
        }
        if (end == std::string::npos)
            end = script.size();
        const std::string line = script.substr(start, end - start);
        // The prefix must stand at the very start of the line; a shorter line simply fails the
        // comparison.
        if (line.compare(0, sizeof extract_prefix - 1, extract_prefix) == 0) {
            std::string name;
            std::size_t position = sizeof extract_prefix - 1;
            if (!read_closed_quote(line, position, name)) {
                error = "line " + std::to_string(line_number) + ": the extracted name has no closing quote";
                return false;
            }
            names.push_back(name);
        }
        // Steps over both bytes of the CR LF end; after a last line without one, start passes the
        // size and the loop ends.
        start = end + 2;
        ++line_number;
    }
    return true;
}

std::vector<std::string> listed_files(const std::string& list) {
    std::vector<std::string> names;
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            names.push_back(line);
    }
    return names;
}

bool relative_path_of(const std::string& name, std::string& path) {
    path = name;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.empty() || path.front() == '/')
        return false;
    std::size_t start = 0;
    // The <= also checks the part after a final slash: "a/" yields an empty last part, which
    // passes here and is then refused by the trailing-slash test, while "a//b" fails on its empty
    // middle part.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == ".." || (part.empty() && end != path.size()))
            return false;
        start = end + 1;
    }
    return path.back() != '/';
}

}  // namespace brennamor::package_tool
