// The commands that run programs and check files: cmd, assert and patch.

#include <cinttypes>
#include <cstdio>
#include <string>

#include "package/crc.h"
#include "package/file_window_reader.h"
#include "package/folder_size.h"
#include "package/package_installer.h"
#include "package/package_report.h"
#include "package/retrying_file.h"
#include "package/script_text.h"
#include "quelno/platform/shell.h"

namespace brennamor::package {

namespace {

// The one tag a command may carry: this name, one character that is skipped as the separator, then
// a path up to the next '>'.
constexpr std::string_view folder_size_tag = "calculate_folder_size";
// 512 KiB is both the reader's window and the largest single read while checking a file, so a
// 1,200,000-byte file is read as 524288, 524288 and 151424 bytes.
constexpr std::size_t assert_chunk = 524288;

// After the target: " )", or for a kind split by a delta share that share and then " )".
bool patch_line_ends(script::argument_reader& in, const patch_kind_entry* kind) {
    // Any kind, known or not, may end right after the target; a trailing share is taken only for a
    // known kind marked split_by_ratio, and only if it parses and nothing follows it.
    if (in.at_end())
        return true;
    std::string_view ratio_text;
    float ratio = 1.0f;
    return kind != nullptr && kind->split_by_ratio && in.separator() && in.bare(ratio_text) &&
           script::parse_ratio(ratio_text, ratio) && in.at_end();
}

}  // namespace

// The command with its folders pasted in, escaped for the shell, and every tag
// <calculate_folder_size PATH> replaced by that folder's size in KiB. A tag's
// path is a path, not shell text: it takes the folders' plain values.
bool package_installer::expand_command(std::string_view raw, std::string& command) {
    // Works in turns: plain text up to the next '<' is expanded for the shell, then the tag there
    // becomes a size. For "echo <calculate_folder_size {app}/data> done" with 5,000,000 bytes in
    // that folder, the result is the expanded "echo ", then 4882, then the expanded " done".
    command.clear();
    const auto too_long = [&raw] {
        package_error("command too long (at most %zu characters): %s", script::max_text_length, std::string(raw).c_str());
        return false;
    };
    std::string piece;
    std::size_t at = 0;
    // The <= lets a tag that ends the text loop once more with an empty piece, which then returns
    // true.
    while (at <= raw.size()) {
        std::size_t open = raw.find('<', at);
        if (open == std::string_view::npos)
            open = raw.size();
        // Each piece may use only what is left of max_text_length, so the limit holds for the
        // whole command, not for each piece.
        if (!script::expand(raw.substr(at, open - at), *m_folders, script::expansion::shell, piece,
                            script::max_text_length - command.size()))
            return too_long();
        command += piece;
        if (open == raw.size())
            return true;
        const std::size_t close = raw.find('>', open);
        const std::string_view tag =
            raw.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
        std::string folder;
        // A tag must be closed, begin with the tag name and hold a separator plus at least one
        // more character; a path that fails to expand is reported as an unknown tag as well.
        if (close == std::string_view::npos || tag.substr(0, folder_size_tag.size()) != folder_size_tag ||
            tag.size() < folder_size_tag.size() + 2 ||
            !expand_path(std::string(tag.substr(folder_size_tag.size() + 1)), folder)) {
            // "<" always starts a tag, so an unknown one is a script error rather than shell text.
            package_error("unknown tag in command (only <calculate_folder_size PATH> is known): %s",
                          std::string(raw).c_str());
            return false;
        }
        // Integer division rounds down, so a folder under 1024 bytes, or a missing one, gives 0.
        const std::string size = std::to_string(folder_size(folder) / 1024);
        if (script::max_text_length - command.size() < size.size())
            return too_long();
        command += size;
        at = close + 1;
    }
    return true;
}

// Takes one quoted command, expands it, logs the unexpanded text and runs it; a nonzero result is
// logged, and if the host asks for a retry the same expanded command runs again.
package_installer::line_outcome package_installer::run_cmd(std::string_view line, const error_callback& error) {
    script::argument_reader in(line, "cmd");
    std::string raw;
    if (!in.quoted(raw, script::max_text_length) || !in.at_end())
        return malformed(line);
    std::string command;
    if (!expand_command(raw, command))
        return fail(installation_error_install_to_extraction);
    package_info(info_cmd, "%s", raw.c_str());
    for (;;) {
        int result = 0;
        // A host hook replaces the shell: its return is the result, with no stop check and no
        // output reported.
        if (m_system.run_command != nullptr) {
            result = m_system.run_command(command.c_str());
        } else {
            // An abort that came before the command starts it not at all.
            quelno::platform::shell_result ran;
            ran.stopped = m_stop != nullptr && m_stop->load() != 0;
            if (!ran.stopped)
                ran = quelno::platform::run_shell_command(command.c_str(), m_stop);
            if (ran.stopped) {
                // An abort ends the command and the run; nothing after it runs.
                package_error("command stopped, the installation was aborted: \"%s\"", command.c_str());
                return fail(installation_error_install_to_extraction);
            }
            result = ran.code();
            if (result != 0)
                report_command_output(ran.output);
        }
        if (result == 0)
            return line_outcome::next;
        package_error("error running command \"%s\", error code: %d", command.c_str(), result);
        if (!ask_retry(error, error_code_shell))
            return fail(installation_error_install_to_extraction);
    }
}

// Checks that a file has exactly the size and CRC the script gives, reading it in assert_chunk
// steps and moving the assert step's progress record by each chunk read.
package_installer::line_outcome package_installer::run_assert(std::string_view line, const error_callback& error) {
    std::string raw;
    std::uint64_t size = 0;
    std::uint64_t crc = 0;
    if (!script::read_assert(line, raw, size, crc))
        return malformed(line);
    std::string path;
    if (!expand_path(raw, path))
        return fail(installation_error_install_to_extraction);
    package_info(info_assert, "%s", raw.c_str());

    // A file of the game, reached without a link that someone else may have planted.
    file_window_reader file(assert_chunk);
    failure_reason reason;
    while (!file.open(path.c_str())) {
        reason.set(file.open_error());
        // A refusal is final; any other open failure is retried for as long as the host says so.
        if (reason.is_refusal() || !ask_retry(error, error_code_open)) {
            package_error("cannot open source file %s%s", path.c_str(), reason.text().c_str());
            return fail(installation_error_install_to_extraction);
        }
    }
    const std::uint64_t length = file.size();
    if (length != size) {
        package_error("file size mismatch: expecting %" PRIu64 ", but %" PRIu64 " ( %s )", size, length, path.c_str());
        return fail(installation_error_install_to_extraction);
    }
    allocated_buffer buffer;
    // The buffer is never larger than the file, and an empty file allocates nothing, skips the
    // loop and is judged on the CRC of no bytes.
    if (length > 0 && !buffer.allocate(length < assert_chunk ? length : assert_chunk)) {
        package_error("cannot read from file %s", path.c_str());
        return fail(installation_error_install_to_extraction);
    }
    crc_accumulator sum;
    progress_data& record = m_steps[step_assert];
    for (std::uint64_t left = length; left > 0;) {
        const std::size_t chunk = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        if (!file.read(buffer.data(), chunk)) {
            package_error("cannot read from file %s", path.c_str());
            return fail(installation_error_install_to_extraction);
        }
        sum.update(buffer.data(), chunk);
        left -= chunk;
        record.current += chunk;
        report(record);
    }
    if (sum.value() != crc) {
        package_error("file CRC mismatch: expecting 0x%08" PRIx64 ", but 0x%08x ( %s )", crc, sum.value(), path.c_str());
        return fail(installation_error_install_to_extraction);
    }
    return line_outcome::next;
}

// Reads kind, source, patch and target, expands the three paths and hands them to the applier
// registered for the kind; an unknown kind, or one without an applier, is skipped without error.
package_installer::line_outcome package_installer::run_patch(std::string_view line, const error_callback& error) {
    script::argument_reader in(line, "patch");
    std::string kind_name, raw_source, raw_patch, raw_target;
    if (!in.quoted(kind_name, script::max_text_length))
        return malformed(line);
    // The kind is looked up before the rest is parsed because it decides whether a trailing share
    // is allowed.
    const patch_kind_entry* kind = find_patch_kind(kind_name);
    if (!in.separator() || !in.quoted(raw_source, script::max_path_length) || !in.separator() ||
        !in.quoted(raw_patch, script::max_path_length) || !in.separator() ||
        !in.quoted(raw_target, script::max_path_length) || !patch_line_ends(in, kind))
        return malformed(line);
    std::string source, patch, target;
    if (!expand_path(raw_source, source) || !expand_path(raw_patch, patch) || !expand_path(raw_target, target))
        return fail(installation_error_install_to_extraction);
    package_info(info_patch, "%s", raw_source.c_str());

    // The patch's own result does not stop the run: the assert after it judges the target.
    if (kind == nullptr || m_appliers[kind->kind] == nullptr)
        return line_outcome::next;
    static const progress_callback no_report;
    rbspatch_progress progress{m_steps[kind->delta_step], m_steps[kind->copy_step],
                               m_progress != nullptr ? *m_progress : no_report, m_ratio};
    m_appliers[kind->kind](progress, source.c_str(), patch.c_str(), target.c_str(), error);
    // Only a kind not split by ratio has its delta record moved here, once, after the applier
    // returns, whatever the applier did.
    if (!kind->split_by_ratio)
        advance_patch_progress(m_steps[kind->delta_step]);
    return line_outcome::next;
}

// A whole-file patch moves its record by the size the next assert checks.
void package_installer::advance_patch_progress(progress_data& record) {
    record.current += m_step_size;
    report(record);
}

}  // namespace brennamor::package
