#pragma once
// One installation: the package's install script runs interleaved with the
// package's extraction.
//
// The script arrives as the package's first file. From then on, whenever the
// reader offers the next file, the script runs up to the `extract` line that
// names it, and the file goes where that line says. After the last file the
// rest of the script runs. Commands run shell commands, check files by size
// and CRC, apply patches and move files in transactions (script_text.h has
// the grammar).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "package/allocated_buffer.h"
#include "package/extracted_file.h"
#include "package/folder_table.h"
#include "package/installer_types.h"
#include "package/package_reader.h"
#include "package/patch_appliers.h"
#include "package/script_prescan.h"
#include "quelno/buffer_vector.h"
#include "quelno/fixed_string.h"
#include "quelno/platform/confined_folders.h"
#include "quelno/platform/file_transaction.h"

namespace brennamor::package {

inline constexpr std::size_t max_open_transactions = 8;

// What the script does to the system beyond the files it names: its shell
// commands, and which paths it may name at all. Replaced by a fuzzer (or a dry
// run) so that arbitrary scripts stay inside a sandbox.
struct installer_system {
    int (*run_command)(const char* command) = nullptr;  // none: the system shell; returns the exit status
    bool (*path_allowed)(const char* path) = nullptr;   // none: every path
};

class package_installer {
public:
    // The folders and the progress callback must outlive the installer. Patch
    // kinds without an applier do nothing (the `assert` after them judges).
    package_installer(const folder_table* folders, const progress_callback* progress, patch_appliers appliers = {});
    ~package_installer();
    package_installer(const package_installer&) = delete;
    package_installer& operator=(const package_installer&) = delete;

    // Extracts the package while running its script, then runs the script's
    // rest: 0, the reader's opening error, 19 for a failure during extraction,
    // or 20 / 22 for a failure after the last file. Transactions the script
    // left open are rolled back.
    package_install_error_code install(const char* package_path, const error_callback& error,
                                       const signature_verifier& verify = publisher_verifier(),
                                       const strong_policy* strong = nullptr);

    // Runs the script's lines after the package's last file (install() does
    // this after extraction).
    package_install_error_code finish_script(const error_callback& error);

    void set_system(const installer_system& system) noexcept { m_system = system; }
    // The host's stop word: once it is not 0, a shell command that is running
    // is ended and the run fails. (The reader stops at its next progress
    // report by the progress callback's answer.)
    void set_stop_flag(const std::atomic<std::uint32_t>* stop) noexcept { m_stop = stop; }

    // The reader's question for each file: where its bytes go.
    decompress_callback get_decompress_callback(const char* name, unsigned long long size, const error_callback& error);

    const progress_data& step_progress(step_record record) const noexcept { return m_steps[record]; }

private:
    enum class line_outcome { next, stop };

    decompress_callback receive_script(const char* name, unsigned long long size);
    unsigned collect_script(const void* data, unsigned size, bool last);
    std::string_view script() const noexcept;

    // Runs lines until the `extract` of file (none: to the end). Returns the
    // run's error; destination is the extract's destination as written.
    package_install_error_code run_until_file(const char* file, std::string& destination, const error_callback& error);
    line_outcome execute_line(std::string_view line, const char* file, std::string& destination,
                              const error_callback& error);
    std::uint64_t step_size_of_next_line() const;

    quelno::platform::confinement confine() const;
    line_outcome fail(package_install_error_code code);
    // A path argument expanded, within the path limit and allowed; reports why not.
    bool expand_path(const std::string& raw, std::string& path);
    line_outcome malformed(std::string_view line);

    line_outcome run_cmd(std::string_view line, const error_callback& error);
    bool expand_command(std::string_view raw, std::string& command);
    line_outcome run_extract(std::string_view line, const char* file, std::string& destination);
    line_outcome run_assert(std::string_view line, const error_callback& error);
    line_outcome run_patch(std::string_view line, const error_callback& error);
    void advance_patch_progress(progress_data& record);
    line_outcome run_start_transaction(std::string_view line);
    line_outcome run_move_transacted(std::string_view line, const error_callback& error);
    line_outcome run_commit_transaction(std::string_view line);

    using transaction_entry = std::pair<quelno::fixed_string<32>, quelno::platform::file_transaction*>;
    transaction_entry* find_transaction(const std::string& name);
    void close_transaction(transaction_entry* entry);
    void roll_back(transaction_entry* entry, const std::string& name);
    void roll_back_open_transactions();

    void report(const progress_data& record) const;

    std::array<progress_data, step_record_count> m_steps;
    const folder_table* m_folders;
    allocated_buffer m_script;
    std::size_t m_cursor = 0;
    std::size_t m_received = 0;
    bool m_script_received = false;
    extracted_file m_destination;
    const progress_callback* m_progress;
    patch_appliers m_appliers;
    installer_system m_system;
    const std::atomic<std::uint32_t>* m_stop = nullptr;
    float m_ratio = 1.0f;                      // the rbspatch delta share the pre-scan found
    std::uint64_t m_step_size = 0;             // the SIZE of the assert after the current line
    package_install_error_code m_error = installation_success;

    transaction_entry m_transaction_storage[max_open_transactions];
    quelno::buffer_vector<transaction_entry> m_transactions{m_transaction_storage, max_open_transactions};
    quelno::platform::file_transaction m_transaction_slots[max_open_transactions];
};

}  // namespace brennamor::package
