#pragma once
// Values shared by the updater's parts and its launcher. The numbers travel on
// the pipe and in the log; keep them.

#include <cstddef>
#include <cstdint>

#include "protocol/launcher_pipe.h"

namespace brennamor_updater {

enum update_action : std::uint32_t {
    action_none = 0,
    action_full_update = 1,
    action_update = 2,
    action_install = 3,
    action_uninstall = 4,
    action_copy = 5,
    action_seed = 6,
    action_create_shortcut = 7,
};

enum download_type : std::uint8_t {
    download_type_torrent = 0,
    download_type_http = 1,
};

enum error_type : std::uint8_t {
    error_torrent_download = 0,
    error_direct_download = 1,
    error_file_size = 2,
    error_file_write = 3,
};

enum download_content : std::uint32_t {
    content_none = 0,
    content_executable = 1,
    content_package = 2,
    content_torrent = 3,
};

// Process exit codes the launcher reads.
enum exit_code : int {
    exit_success = 0,
    exit_invalid_arguments = 1,
    exit_pipe_error = 2,
    exit_failed = 3,
    exit_io_loop_error = 4,
};

// Field limits, in bytes of UTF-8, terminator excluded. Longer input is refused, never cut.
inline constexpr std::size_t max_path_length = 259;
inline constexpr std::size_t max_user_name_length = 256;
inline constexpr std::size_t max_game_name_length = 63;
inline constexpr std::size_t max_server_address_length = 259;
inline constexpr std::size_t max_server_service_length = 15;
inline constexpr std::size_t max_port_text_length = 5;
inline constexpr std::size_t max_seeding_reports_text_length = 6;
inline constexpr std::size_t max_upload_limit_text_length = 15;
inline constexpr std::size_t max_error_text_length = 249;

// An upload limit as libtorrent takes it: a signed 32-bit value, so more would read as negative.
constexpr std::uint32_t upload_limit_of(std::uint64_t limit) noexcept {
    constexpr std::uint32_t most = 2147483647u;
    return limit > most ? most : static_cast<std::uint32_t>(limit);
}

// The launcher names its pipe with a private prefix of this length; the game name follows.
inline constexpr std::size_t pipe_name_prefix_length = 29;

inline constexpr const char default_game_name[] = "brennamor";
inline constexpr const char executable_name[] = "brennamor_updater";

}  // namespace brennamor_updater
