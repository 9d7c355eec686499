#include "package/uninstall_script.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "package/package_report.h"
#include "package/script_text.h"
#include "quelno/debug/fatal.h"
#include "quelno/platform/file_stream.h"
#include "quelno/platform/files.h"
#include "quelno/platform/shell.h"

namespace brennamor::package {

namespace {

// The whole script, or a fatal exit saying why not.
std::string read_script(const char* path) {
    if (quelno::platform::query_path(path) != quelno::platform::path_kind::file)
        quelno::debug::fatal("package file %s doesn't exist", path);
    std::FILE* file = quelno::platform::open_stream(path, "rbe");
    if (file == nullptr)
        quelno::debug::fatal("cannot open file %s", path);
    long long length = -1;
    if (std::uint64_t size = 0; quelno::platform::stream_file_size(file, size))
        length = static_cast<long long>(size);
    if (length < 0)
        quelno::debug::fatal("cannot read from file %s %lld bytes", path, length);
    if (length >= uninstall_script_limit)
        quelno::debug::fatal("too big file %s (%lld)", path, length);
    std::string text(static_cast<std::size_t>(length), '\0');
    if (std::fread(text.data(), 1, text.size(), file) != text.size())
        quelno::debug::fatal("cannot read from file %s %lld bytes", path, length);
    std::fclose(file);
    return text;
}

// A line's text for a message: up to its first NUL, which a C string cannot carry.
std::string printable(std::string_view line) { return std::string(line.substr(0, line.find('\0'))); }

}  // namespace

void run_uninstall_script(const char* script_path, const std::array<std::string, given_folder_count>& values) {
    const folder_table folders(values);
    const std::string text = read_script(script_path);
    if (text.empty())
        quelno::debug::fatal("error during uninstall");

    std::string raw;
    std::string command;
    for (std::size_t cursor = 0; cursor < text.size();) {
        const std::string_view line = script::next_line(text, cursor);
        if (line.size() > script::max_line_length)
            quelno::debug::fatal("line too long (at most %zu characters): %s", script::max_line_length,
                                 printable(line.substr(0, 80)).c_str());
        if (!script::is_command(line, "cmd"))
            quelno::debug::fatal("unknown command: %s", printable(line).c_str());
        // No tags here: a command's "<" is the shell's own.
        script::argument_reader in(line, "cmd");
        const auto too_long = [&line] {
            quelno::debug::fatal("command too long (at most %zu characters): %s", script::max_text_length,
                                 printable(line).c_str());
        };
        if (!in.quoted(raw, script::max_text_length))
            too_long();
        // A line that does not end where its command does runs nothing: a
        // script saved with bare LF line ends is one line.
        if (!in.at_end())
            quelno::debug::fatal("unknown command: %s", printable(line).c_str());
        if (!script::expand(raw, folders, script::expansion::shell, command, script::max_text_length))
            too_long();
        const quelno::platform::shell_result ran = quelno::platform::run_shell_command(command.c_str());
        if (ran.code() != 0) {
            report_command_output(ran.output);
            quelno::debug::fatal("error running command \"%s\"", command.c_str());
        }
    }
}

}  // namespace brennamor::package
