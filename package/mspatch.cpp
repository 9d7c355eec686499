// The "mspatch" kind: the apatch program beside this executable applies the
// patch; this side only builds its command line and runs it.

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "package/file_window_reader.h"
#include "package/package_report.h"
#include "package/patch_kinds.h"
#include "quelno/platform/confined_folders.h"
#include "quelno/platform/process.h"
#include "quelno/platform/shell.h"
#include "quelno/utf8_path.h"

namespace brennamor::package {

namespace {

constexpr std::size_t command_size = 4096;

// The program runs from a folder of its own, so a relative path is made
// whole against ours first; one that cannot be is passed on as written.
std::string whole_path(const char* path) {
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(quelno::utf8_path(path), error);
    return error ? std::string(path) : quelno::utf8_string(whole);
}

}  // namespace

patch_result apply_mspatch(const char* source, const char* patch, const char* target, const error_callback& on_error) {
    // The tool opens its files by path: what it would reach through a link
    // that is not followed here is refused before it starts.
    for (const char* input : {source, patch}) {
        file_window_reader file(0);
        if (!file.open(input) && file.open_error() == quelno::platform::confinement_error::untrusted_link) {
            package_error("cannot open %s file %s%s", input == source ? "source" : "patch", input,
                          reason_of(file).c_str());
            return patch_result::io_error;
        }
    }
    if (boost::system::error_code refused; !quelno::platform::reach_folder_of(target, refused) &&
                                           refused == quelno::platform::confinement_error::untrusted_link) {
        package_error("cannot create file %s: %s", target, refused.message().c_str());
        return patch_result::io_error;
    }
    std::string folder = quelno::platform::executable_path();
    if (folder.empty()) {
        package_error("error during GetModuleFileName");
        return patch_result::tool_failed;
    }
    folder = quelno::utf8_string(quelno::utf8_path(folder).parent_path() / "");

    const std::string command = quelno::platform::program_command_line(
        {folder + "apatch", whole_path(patch), whole_path(source), whole_path(target)});
    if (command.size() >= command_size) {
        package_error("command for %s is longer than %zu characters", target, command_size - 1);
        return patch_result::tool_failed;
    }
    for (;;) {
        const quelno::platform::shell_result ran = quelno::platform::run_program_line(command.c_str());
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
