// The "mspatch" kind: the apatch program beside this executable applies the
// patch; this side only builds its command line and runs it through the shell.

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "package/package_report.h"
#include "package/patch_kinds.h"
#include "package/shell_quoting.h"
#include "quelno/platform/process.h"
#include "quelno/platform/shell.h"
#include "quelno/utf8_path.h"

namespace brennamor::package {

namespace {

constexpr std::size_t command_size = 4096;

// Appends text as one double-quoted sh word, escaped so that a path reaches
// apatch exactly as written.
void append_quoted(std::string& command, std::string_view text) {
    if (!command.empty())
        command += ' ';
    command += '"';
    command += escape_for_double_quoted_shell(text);
    command += '"';
}

// The shell runs the command from its own folder, so a relative path is made
// whole against ours first; one that cannot be is passed on as written.
std::string whole_path(const char* path) {
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(quelno::utf8_path(path), error);
    return error ? std::string(path) : quelno::utf8_string(whole);
}

}  // namespace

patch_result apply_mspatch(const char* source, const char* patch, const char* target, const error_callback& on_error) {
    std::string folder = quelno::platform::executable_path();
    if (folder.empty()) {
        package_error("error during GetModuleFileName");
        return patch_result::tool_failed;
    }
    folder = quelno::utf8_string(quelno::utf8_path(folder).parent_path() / "");

    std::string command;
    append_quoted(command, folder + "apatch");
    append_quoted(command, whole_path(patch));
    append_quoted(command, whole_path(source));
    append_quoted(command, whole_path(target));
    if (command.size() >= command_size) {
        package_error("command for %s is longer than %zu characters", target, command_size - 1);
        return patch_result::tool_failed;
    }
    for (;;) {
        const quelno::platform::shell_result ran = quelno::platform::run_shell_command(command.c_str());
        const int result = ran.code();
        if (result == 0)
            return patch_result::applied;
        report_command_output(ran.output);
        if (!ask_retry(on_error, error_code_shell)) {
            package_error("error running command \"%s\", error code: %d", command.c_str(), result);
            return patch_result::tool_failed;
        }
    }
}

}  // namespace brennamor::package
