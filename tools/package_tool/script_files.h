#pragma once
// Which files an install script extracts, in the order it extracts them: the
// NAME of every line that starts `extract( "` (quoted, with backslash escapes),
// the way the interpreter reads it.

#include <string>
#include <vector>

namespace brennamor::package_tool {

// False with a reason when the script cannot be one the interpreter runs
// (lines not ended by CR LF, an unended name).
bool extracted_files(const std::string& script, std::vector<std::string>& names, std::string& error);

// The quoted argument whose text starts at line[position] (just after its
// quote), read as the interpreter reads it; position ends after the closing
// quote. False when the quote is not closed.
bool read_closed_quote(const std::string& line, std::size_t& position, std::string& out);

// One name a line; blank lines and a trailing CR are ignored.
std::vector<std::string> listed_files(const std::string& list);

// A package name as a path below a folder: backslashes become slashes; empty,
// absolute and ".." names are refused (returns false).
bool relative_path_of(const std::string& name, std::string& path);

}  // namespace brennamor::package_tool
