/*
 * Rewrites an install script so that each line starting with "patched( " becomes a patch line and
 * an assert line; every other line is copied unchanged. expand_patch_lines splits the script on
 * CRLF and hands such lines to expand_line. expand_line reads the file named by the fifth argument
 * under from and writes its size and CRC into the assert. The first malformed line stops the
 * expansion and reports its 1-based number.
 */
#include "patch_lines.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "file_checksum.h"
#include "script_files.h"
#include "quelno/utf8_path.h"

namespace brennamor::package_tool {

namespace {

// Compared byte for byte, space included, so "patched(" without the space is copied as an ordinary
// line.
constexpr const char prefix[] = "patched( ";

// One quoted argument from line[at] (its opening quote): the text as written
// (quotes and escapes kept) and its value.
bool quoted_argument(const std::string& line, std::size_t& at, std::string& raw, std::string& value) {
    if (at >= line.size() || line[at] != '"')
        return false;
    const std::size_t start = at++;
    if (!read_closed_quote(line, at, value))
        return false;
    raw = line.substr(start, at - start);
    return true;
}

bool expand_line(const std::string& line, const std::string& from, std::string& out, std::string& error) {
    std::size_t at = sizeof prefix - 1;
    std::string raw[5], value[5];
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            if (line.compare(at, 2, ", ") != 0) {
                error = "expected \", \" before argument " + std::to_string(i + 1);
                return false;
            }
            at += 2;
        }
        if (!quoted_argument(line, at, raw[i], value[i])) {
            error = "argument " + std::to_string(i + 1) + " is not a quoted text";
            return false;
        }
    }
    std::string ratio;
    if (line.compare(at, 2, ", ") == 0) {
        const std::size_t end = line.find(' ', at + 2);
        ratio = line.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        at = end == std::string::npos ? line.size() : end;
    }
    if (line.compare(at, std::string::npos, " )") != 0) {
        error = "the line must end with \" )\"";
        return false;
    }
    if ((value[0] == "rbspatch") != !ratio.empty()) {
        error = value[0] == "rbspatch" ? "rbspatch needs its RATIO after NEW" : "only rbspatch takes a RATIO";
        return false;
    }
    std::string relative;
    if (!relative_path_of(value[4], relative)) {
        error = "NEW \"" + value[4] + "\" must be a relative name";
        return false;
    }
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    const std::string path = quelno::utf8_string(quelno::utf8_path(from) / quelno::utf8_path(relative));
    if (!file_size_and_crc(path, size, crc)) {
        error = "cannot read the new file " + path;
        return false;
    }
    char assert_line[64];
    // The size is decimal and the CRC unpadded lowercase hex; the longest result is 36 bytes.
    std::snprintf(assert_line, sizeof assert_line, ", %llu, %x )\r\n", static_cast<unsigned long long>(size), crc);
    out += "patch( " + raw[0] + ", " + raw[1] + ", " + raw[2] + ", " + raw[3] + (ratio.empty() ? "" : ", " + ratio) +
           " )\r\n";
    out += "assert( " + raw[3] + assert_line;
    return true;
}

}  // namespace

bool expand_patch_lines(const std::string& script, const std::string& from, std::string& expanded,
                        std::string& error) {
    // Lines end only at CRLF, so a lone LF stays inside a line. A trailing CRLF adds no empty
    // line, and an empty script expands to nothing.
    expanded.clear();
    std::size_t start = 0;
    for (std::size_t number = 1; start < script.size(); ++number) {
        std::size_t end = script.find("\r\n", start);
        const bool ended = end != std::string::npos;
        if (!ended)
            end = script.size();
        const std::string line = script.substr(start, end - start);
        if (line.compare(0, sizeof prefix - 1, prefix) == 0) {
            std::string reason;
            if (!expand_line(line, from, expanded, reason)) {
                error = "line " + std::to_string(number) + ": " + reason;
                return false;
            }
            // The last line keeps its missing line end.
            if (!ended)
                expanded.erase(expanded.size() - 2);
        } else {
            expanded += line;
            if (ended)
                expanded += "\r\n";
        }
        start = ended ? end + 2 : end;
    }
    return true;
}

}  // namespace brennamor::package_tool
