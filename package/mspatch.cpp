// The "mspatch" kind: the apatch program beside this executable applies the
// patch; this side only builds its command line and runs it through the shell.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "package/package_report.h"
#include "package/patch_kinds.h"
#include "quelno/platform/shell.h"

namespace brennamor::package {

namespace {

constexpr std::size_t command_size = 4096;

// Appends text inside double quotes for sh: the characters sh still reads
// inside them (backslash, double quote, dollar, backtick) get a backslash, so
// a path reaches apatch exactly as written.
bool append_quoted(char* out, std::size_t& used, const char* text, const char* suffix = "") {
    auto put = [&](char c) {
        if (used + 1 >= command_size)
            return false;
        out[used++] = c;
        return true;
    };
    bool ok = (used == 0 || put(' ')) && put('"');
    for (const char* parts[] = {text, suffix}; const char* part : parts) {
        for (const char* c = part; ok && *c != '\0'; ++c) {
            if (std::strchr("\\\"$`", *c) != nullptr)
                ok = put('\\');
            ok = ok && put(*c);
        }
    }
    ok = ok && put('"');
    out[used] = '\0';
    return ok;
}

// The shell runs the command from its own folder, so a relative path is made
// whole against ours first; one that cannot be is passed on as written.
std::string whole_path(const char* path) {
    std::error_code error;
    std::filesystem::path whole = std::filesystem::absolute(path, error);
    return error ? std::string(path) : whole.string();
}

}  // namespace

bool apply_mspatch(const char* source, const char* patch, const char* target, const error_callback& on_error) {
    char folder[4096];
    const ssize_t length = ::readlink("/proc/self/exe", folder, sizeof folder - 1);
    if (length <= 0) {
        package_error("error during GetModuleFileName");
        return false;
    }
    folder[length] = '\0';
    if (char* slash = std::strrchr(folder, '/'))
        slash[1] = '\0';

    char command[command_size];
    std::size_t used = 0;
    if (!append_quoted(command, used, folder, "apatch") || !append_quoted(command, used, whole_path(patch).c_str()) ||
        !append_quoted(command, used, whole_path(source).c_str()) ||
        !append_quoted(command, used, whole_path(target).c_str())) {
        package_error("command for %s is longer than %zu characters", target, command_size - 1);
        return false;
    }
    for (;;) {
        const int result = quelno::platform::run_shell_command(command).code();
        if (result == 0)
            return true;
        if (!(on_error && on_error(error_code_shell))) {
            package_error("error running command \"%s\", error code: %d", command, result);
            return false;
        }
    }
}

}  // namespace brennamor::package
