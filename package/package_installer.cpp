/*
 * Runs a package's install script in step with its extraction. install() gives extract_package a
 * getter that forwards to get_decompress_callback. That method captures the first file named
 * install_script_name into m_script. For every other file it runs script lines from m_cursor up to
 * the matching `extract` line, then opens m_destination at the expanded path. m_cursor and m_error
 * carry the script's position and outcome between calls, so each file resumes the script where the
 * last extract stopped; finish_script runs the rest with no file, and both paths end by rolling
 * back transactions still open.
 */
#include "package/package_installer.h"

#include <cstring>
#include <functional>

#include "package/package_format.h"
#include "package/package_report.h"
#include "package/script_text.h"

namespace brennamor::package {

// Each progress entry is tagged with its step type once; collect_script later hands the array to
// the pre-scan.
package_installer::package_installer(const folder_table* folders, const progress_callback* progress,
                                     patch_appliers appliers)
    : m_folders(folders), m_progress(progress), m_appliers(appliers) {
    for (std::size_t i = 0; i < step_record_count; ++i)
        m_steps[i].type = step_record_types[i];
}

// install() and finish_script already roll back on every return, so this only finds open
// transactions when the installer goes away without either finishing.
package_installer::~package_installer() { roll_back_open_transactions(); }

package_install_error_code package_installer::install(const char* package_path, const error_callback& error,
                                                      const signature_verifier& verify, const strong_policy* strong) {
    // Held until install returns; finish_script takes its own confinement as well because it can
    // also be called on its own.
    const quelno::platform::confinement confined = confine();
    const brennamor::package::get_decompress_callback get_callback = [this](const char* name, unsigned long long size,
                                                        const error_callback& retry) {
        return get_decompress_callback(name, size, retry);
    };
    // Copied so the reader never depends on m_progress being non-null; with none it gets an empty
    // callback and reports nothing.
    const progress_callback progress = m_progress != nullptr ? *m_progress : progress_callback();
    // The destination's writer asks about its own failed writes; once the
    // host has said no there, the reader's question about the same short
    // write is answered no without asking again.
    const error_callback reader_error = [this, &error](unsigned code) {
        if (code == error_code_write && m_destination.write_declined())
            return false;
        return ask_retry(error, static_cast<error_callback_code>(code));
    };
    const package_install_error_code result =
        extract_package(package_path, get_callback, progress, reader_error, verify, strong);
    // A failed extraction never runs the script's remaining lines; transactions opened by lines
    // already run are rolled back here.
    if (result != installation_success) {
        roll_back_open_transactions();
        return result;
    }
    return finish_script(error);
}

// With no file, any later `extract` line is an error and the loop otherwise runs to the script's
// end; transactions still open are rolled back whatever the result.
package_install_error_code package_installer::finish_script(const error_callback& error) {
    const quelno::platform::confinement confined = confine();
    std::string destination;
    const package_install_error_code result = run_until_file(nullptr, destination, error);
    roll_back_open_transactions();
    return result;
}

// The game's folder and the run's are where other users may have planted
// links (a game folder a group may write): paths below them are reached by
// the rule of confined_folders.h for as long as the installation runs.
quelno::platform::confinement package_installer::confine() const {
    return quelno::platform::confinement({m_folders->value(folder_app), m_folders->value(folder_tmp)});
}

decompress_callback package_installer::get_decompress_callback(const char* name, unsigned long long size,
                                                               const error_callback& error) {
    // Only the first file is the script; a later file of that name is just a file.
    if (!m_script_received && std::strcmp(name, install_script_name) == 0)
        return receive_script(name, size);

    std::string destination;
    // An empty callback makes the reader stop with its no-callback error. If the first file was
    // not the script, the script is still empty, no line runs, destination stays empty and the
    // file is refused the same way.
    if (run_until_file(name, destination, error) != installation_success || destination.empty())
        return {};
    package_info(info_extract, "%s", destination.c_str());
    std::string path;
    if (!expand_path(destination, path))
        return {};
    // The reader completes each file before asking about the next, so the single m_destination
    // only ever serves one file.
    if (!m_destination.open(path, size, error))
        return {};
    return [this](const void* data, unsigned piece, bool last, const error_callback& retry) {
        return m_destination.write(data, piece, last, retry);
    };
}

// With size zero nothing is allocated and the script stays empty, so every later file is refused
// for want of an extract line.
decompress_callback package_installer::receive_script(const char* name, unsigned long long size) {
    package_info(info_extract, "%s", name);
    m_script_received = true;
    if (size > 0 && !m_script.allocate(size)) {
        package_error("cannot get memory for the install script (%llu bytes)", size);
        return {};
    }
    m_cursor = 0;
    m_received = 0;
    return [this](const void* data, unsigned piece, bool last, const error_callback&) {
        return collect_script(data, piece, last);
    };
}

// A piece that would overflow the buffer, sized from the declared file size, is refused with 0,
// which the reader treats as a short write. On the last piece the pre-scan fills the step records
// and m_ratio once, and every record is reported before any line runs.
unsigned package_installer::collect_script(const void* data, unsigned size, bool last) {
    if (m_script.size() - m_received < size)
        return 0;
    if (size > 0)
        std::memcpy(m_script.data() + m_received, data, size);
    m_received += size;
    if (last) {
        prescan_script(script(), m_steps, m_ratio);
        for (const step_record record : step_report_order)
            report(m_steps[record]);
    }
    return size;
}

std::string_view package_installer::script() const noexcept {
    return m_received == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(m_script.data()), m_received);
}

// m_cursor persists across calls. With lines A, extract "x", B, extract "y", the call for x runs A
// and stops after extract "x", and the call for y runs B. m_error is reset first so each file gets
// its own result.
package_install_error_code package_installer::run_until_file(const char* file, std::string& destination,
                                                             const error_callback& error) {
    m_error = installation_success;
    destination.clear();
    const std::string_view text = script();
    while (m_cursor < text.size()) {
        const std::string_view line = script::next_line(text, m_cursor);
        // Set before the line runs: next_line has already moved m_cursor past this line, so the
        // lookahead sees the line after it.
        m_step_size = step_size_of_next_line();
        if (execute_line(line, file, destination, error) == line_outcome::stop)
            break;
    }
    return m_error;
}

// Peeks with a copy of the cursor, leaving the script position untouched; a following line that is
// not a well-formed assert gives 0.
std::uint64_t package_installer::step_size_of_next_line() const {
    const std::string_view text = script();
    std::size_t cursor = m_cursor;
    if (cursor >= text.size())
        return 0;
    const std::string_view next = script::next_line(text, cursor);
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t crc = 0;
    return script::is_command(next, "assert") && script::read_assert(next, path, size, crc) ? size : 0;
}

package_installer::line_outcome package_installer::execute_line(std::string_view line, const char* file,
                                                                std::string& destination, const error_callback& error) {
    // Only the first 64 characters of an oversized line are echoed in the error.
    if (line.size() > script::max_line_length) {
        package_error("line too long (%zu characters): %.64s...", line.size(), std::string(line.substr(0, 64)).c_str());
        return fail(installation_error_install_to_extraction);
    }
    // The names are tried in this order; none is the start of another.
    if (script::is_command(line, "cmd"))
        return run_cmd(line, error);
    if (script::is_command(line, "extract"))
        return run_extract(line, file, destination);
    if (script::is_command(line, "move_transacted"))
        return run_move_transacted(line, error);
    if (script::is_command(line, "start_transaction"))
        return run_start_transaction(line);
    if (script::is_command(line, "commit_transaction"))
        return run_commit_transaction(line);
    if (script::is_command(line, "assert"))
        return run_assert(line, error);
    if (script::is_command(line, "patch"))
        return run_patch(line, error);
    package_error("unknown command: %s", std::string(line).c_str());
    return fail(installation_error_install_to_extraction);
}

package_installer::line_outcome package_installer::fail(package_install_error_code code) {
    m_error = code;
    return line_outcome::stop;
}

// Any expansion failure is reported as a length overflow. The host's path_allowed filter, when
// set, judges the expanded path, not the raw text.
bool package_installer::expand_path(const std::string& raw, std::string& path) {
    if (!script::expand(raw, *m_folders, script::expansion::path, path, script::max_path_length)) {
        package_error("path too long (at most %zu characters): %s", script::max_path_length, raw.c_str());
        return false;
    }
    if (m_system.path_allowed != nullptr && !m_system.path_allowed(path.c_str())) {
        package_error("path not allowed: %s", path.c_str());
        return false;
    }
    return true;
}

package_installer::line_outcome package_installer::malformed(std::string_view line) {
    package_error("malformed command or argument too long: %s", std::string(line).c_str());
    return fail(installation_error_install_to_extraction);
}

// Accepts `extract "name"`, where the destination is the name itself, or a name, separator and
// destination. On a match it returns stop with m_error untouched, which is how run_until_file
// hands back the destination. The name must equal the file the reader offers, because contents
// arrive in table order.
package_installer::line_outcome package_installer::run_extract(std::string_view line, const char* file,
                                                               std::string& destination) {
    script::argument_reader in(line, "extract");
    std::string name;
    if (!in.quoted(name, script::max_path_length))
        return malformed(line);
    if (in.at_end()) {
        destination = name;
    } else if (!in.separator() || !in.quoted(destination, script::max_path_length) || !in.at_end()) {
        destination.clear();
        return malformed(line);
    }
    // During finish_script no file is left to receive, so any extract there fails the run.
    if (file == nullptr) {
        package_error("extract of %s after the package's last file", name.c_str());
        destination.clear();
        return fail(installation_error_install_to_extraction);
    }
    if (name != file) {
        package_error("out of order solid archive files extraction: expecting %s, but %s is next", file,
                      destination.c_str());
        destination.clear();
        return fail(installation_error_install_to_extraction);
    }
    return line_outcome::stop;
}

void package_installer::report(const progress_data& record) const {
    if (m_progress != nullptr && *m_progress)
        (*m_progress)(record);
}

}  // namespace brennamor::package
