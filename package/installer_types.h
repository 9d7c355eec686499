#pragma once
// Types shared by the package reader, the install script interpreter, the
// patchers and the updater's side of an installation.

#include <cstdint>
#include <functional>

namespace brennamor::package {

// Kind of an installer info message.
enum info_messages_enum : std::uint32_t {
    info_cmd = 0,
    info_extract = 1,
    info_assert = 2,
    info_patch = 3,
    info_move_transacted = 4,
    info_start_transaction = 5,
    info_commit_transaction = 6,
};

// The text logged for a kind; values above 6 read as the last kind.
const char* info_message_text(info_messages_enum kind) noexcept;

// Result of an install run. The numbers leave the process: keep them.
enum package_install_error_code : std::uint32_t {
    installation_success = 0,
    installation_error_open_package = 1,
    installation_error_read_magic = 2,
    installation_error_not_a_package = 3,
    installation_error_read_header = 4,
    installation_error_truncated = 5,
    installation_error_seek_header = 6,
    installation_error_header_too_big = 7,
    installation_error_read_files_header = 8,
    installation_error_read_files_count = 9,
    installation_error_files_info = 10,
    installation_error_file_names = 11,
    installation_error_names_count = 12,
    installation_error_seek_back = 13,
    installation_error_read_data = 14,
    installation_error_write_file = 15,
    installation_error_crc_mismatch = 16,
    installation_error_no_decompress_callback = 17,
    installation_error_progress_abort = 18,
    installation_error_extraction = 19,
    installation_error_install_to_extraction = 20,
    installation_error_signature = 21,
    installation_error_move_aborted = 22,
};

// Progress of one step. The installer fills total, current and type; the
// updater keeps its own copy per type and fills elapsed and remaining.
struct progress_data {
    std::uint64_t total = 0;
    std::uint64_t current = 0;
    std::uint64_t elapsed = 0;    // milliseconds
    std::uint64_t remaining = 0;  // milliseconds
    std::uint32_t type = 7;       // 7: no step
};

// Progress type of reading the package contents (bytes of the package file).
inline constexpr std::uint32_t progress_type_package = 0;

// Codes passed to an error_callback. True from the callback means: try again.
enum error_callback_code : unsigned {
    error_code_set_file_size = 0,
    error_code_write = 1,
    error_code_open = 2,
    error_code_close = 3,
    error_code_move = 4,
    error_code_shell = 5,
    error_code_verify_signature = 6,
    error_code_signature_mismatch = 7,
};

using error_callback = std::function<bool(unsigned code)>;
// Whether the host wants the failed operation tried again; no host means no.
inline bool ask_retry(const error_callback& error, error_callback_code code) { return error && error(code); }
using progress_callback = std::function<bool(const progress_data& progress)>;
// Consumes a piece of one file; returns how many bytes it took. last is true
// on the call that delivers the file's final bytes.
using decompress_callback = std::function<unsigned(const void* data, unsigned size, bool last, const error_callback&)>;
// Called once per file before its first byte; an empty result refuses the file.
using get_decompress_callback =
    std::function<decompress_callback(const char* name, unsigned long long size, const error_callback&)>;

}  // namespace brennamor::package
