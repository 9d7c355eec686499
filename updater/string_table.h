#pragma once
// The program's texts for a person, by their resource numbers.

namespace brennamor_updater {

enum string_id : unsigned {
    string_warning_caption = 129,
    string_gigabytes = 145,
    string_megabytes = 146,
    string_kilobytes = 147,
    string_bytes = 149,
    string_not_enough_disk_space = 172,
    string_cannot_open_file = 187,
    string_cannot_close_file = 188,
    string_cannot_move_file = 189,
    string_cannot_verify_hash = 190,
    string_package_corrupted = 191,
    string_cannot_run_shell_command = 192,
    string_torrent_download_error = 215,
    string_direct_download_error = 216,
    string_file_size_error = 217,
    string_file_write_error = 218,
};

// The text of a resource number; an empty text for a number without one.
const char* load_string(unsigned id) noexcept;

}  // namespace brennamor_updater
