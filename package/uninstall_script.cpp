/*
 * Runs an uninstall script. The file is opened through the trusted-file check, its size is
 * bounded, and it is read whole; then each line must be a single cmd command. Each command's
 * quoted text has the folder values expanded in the shell mode and is run through the shell, in
 * order. The first line that fails to parse or exits with a non-zero code stops the run, and
 * commands already run stay done. Every false result goes through fail, so failure holds the
 * reason.
 */
#include "package/uninstall_script.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "package/package_report.h"
#include "package/script_text.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/files.h"
#include "quelno/platform/shell.h"
#include "quelno/platform/trusted_files.h"

namespace brennamor::package {

namespace {

// Sets failure to the formatted message; false, for the caller to return.
bool fail(std::string& failure, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool fail(std::string& failure, const char* format, ...) {
    char message[4096];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer message at 4095 characters plus its terminator.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    failure = message;
    return false;
}

// The whole script, read through the descriptor its checks were made on.
bool read_script(const char* path, std::string& text, std::string& failure) {
    // Checked first, so a missing path gets its own message before the trusted open is attempted.
    if (quelno::platform::query_path(path) != quelno::platform::path_kind::file)
        return fail(failure, "package file %s doesn't exist", path);
    quelno::platform::trust_verdict verdict;
    boost::system::error_code error;
    const quelno::platform::file_handle file = quelno::platform::open_trusted_file(path, verdict, error);
    // The verdict is checked before whether the handle opened, so a script refused for trust is
    // reported as such.
    if (!verdict.trusted())
        return fail(failure, "uninstall script %s is not run, since another user could have written it: %s", path,
                    quelno::platform::describe(verdict).c_str());
    if (!file.is_open())
        return fail(failure, "cannot open file %s", path);
    // length stays -1 when the status cannot be read, which leads to the read-failure message
    // below.
    long long length = -1;
    if (quelno::platform::file_status status; quelno::platform::status_of(file.get(), status))
        length = static_cast<long long>(status.size);
    if (length < 0)
        return fail(failure, "cannot read from file %s %lld bytes", path, length);
    // The limit is exclusive: a file of exactly uninstall_script_limit bytes is refused.
    if (length >= uninstall_script_limit)
        return fail(failure, "too big file %s (%lld)", path, length);
    text.assign(static_cast<std::size_t>(length), '\0');
    // Exactly the size seen on the handle is read, into a string sized to it beforehand.
    if (!quelno::platform::read_fully(file.get(), text.data(), text.size()))
        return fail(failure, "cannot read from file %s %lld bytes", path, length);
    return true;
}

// A line's text for a message: up to its first NUL, which a C string cannot carry.
std::string printable(std::string_view line) { return std::string(line.substr(0, line.find('\0'))); }

}  // namespace

bool run_uninstall_script(const char* script_path, const std::array<std::string, given_folder_count>& values,
                          std::string& failure) {
    const folder_table folders(values);
    std::string text;
    if (!read_script(script_path, text, failure))
        return false;
    // An empty script counts as a failure, not as nothing to do.
    if (text.empty())
        return fail(failure, "error during uninstall");

    // raw and command are reused for every line.
    std::string raw;
    std::string command;
    for (std::size_t cursor = 0; cursor < text.size();) {
        const std::string_view line = script::next_line(text, cursor);
        // Only the first 80 characters of an over-long line go into the message.
        if (line.size() > script::max_line_length)
            return fail(failure, "line too long (at most %zu characters): %s", script::max_line_length,
                        printable(line.substr(0, 80)).c_str());
        if (!script::is_command(line, "cmd"))
            return fail(failure, "unknown command: %s", printable(line).c_str());
        // No tags here: a command's "<" is the shell's own.
        script::argument_reader in(line, "cmd");
        if (!in.quoted(raw, script::max_text_length))
            return fail(failure, "command too long (at most %zu characters): %s", script::max_text_length,
                        printable(line).c_str());
        // A line that does not end where its command does runs nothing: a
        // script saved with bare LF line ends is one line.
        if (!in.at_end())
            return fail(failure, "unknown command: %s", printable(line).c_str());
        // The expanded command is capped at max_text_length, just like the raw text.
        if (!script::expand(raw, folders, script::expansion::shell, command, script::max_text_length))
            return fail(failure, "command too long (at most %zu characters): %s", script::max_text_length,
                        printable(line).c_str());
        const quelno::platform::shell_result ran = quelno::platform::run_shell_command(command.c_str());
        // A non-zero code stops the script at once, after its output is passed to
        // report_command_output; earlier commands are not undone.
        if (ran.code() != 0) {
            report_command_output(ran.output);
            return fail(failure, "error running command \"%s\"", command.c_str());
        }
    }
    return true;
}

}  // namespace brennamor::package
