#pragma once
// The launcher's side of the updater pipe: every packet is a little-endian u16
// length (bytes after it), a u8 message id and the payload. The ids and the
// state numbers are the updater's own, from the header both sides include.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/launcher_pipe.h"

namespace launcher {

using message_id = brennamor_updater::pipe_message_id;
using enum brennamor_updater::pipe_message_id;
using updater_state = brennamor_updater::updater_state;
using enum brennamor_updater::updater_state;

// The launcher's earlier names of the ids and their types, which tests still
// spell; new code uses the msg_ names.
using updater_message = message_id;
using launcher_command = message_id;
inline constexpr message_id um_progress = msg_progress;
inline constexpr message_id um_state = msg_state;
inline constexpr message_id um_installer_ready = msg_installer_ready;
inline constexpr message_id um_not_enough_disk_space = msg_not_enough_disk_space;
inline constexpr message_id um_error = msg_error;
inline constexpr message_id um_info_cmd = msg_info_cmd;
inline constexpr message_id um_info_extract = msg_info_extract;
inline constexpr message_id um_info_assert = msg_info_assert;
inline constexpr message_id um_info_patch = msg_info_patch;
inline constexpr message_id um_info_move_transacted = msg_info_move_transacted;
inline constexpr message_id um_info_start_transaction = msg_info_start_transaction;
inline constexpr message_id um_info_commit_transaction = msg_info_commit_transaction;
inline constexpr message_id um_question = msg_question;
inline constexpr message_id um_cannot_open_file = msg_cannot_open_file;
inline constexpr message_id um_cannot_close_file = msg_cannot_close_file;
inline constexpr message_id um_cannot_move_file = msg_cannot_move_file;
inline constexpr message_id um_cannot_run_shell_command = msg_cannot_run_shell_command;
inline constexpr message_id um_port_is_busy = msg_port_is_busy;
inline constexpr message_id um_port_is_ok = msg_port_is_ok;
inline constexpr message_id um_cannot_verify_hash = msg_cannot_verify_hash;
inline constexpr message_id um_package_hash_mismatch = msg_package_hash_mismatch;
inline constexpr message_id um_seeding_info = msg_seeding_info;
inline constexpr message_id um_ask_to_restart = msg_ask_to_restart;
inline constexpr message_id lc_switch_download_type = msg_switch_download_type;
inline constexpr message_id lc_abort = msg_abort;
inline constexpr message_id lc_answer_yes = msg_answer_yes;
inline constexpr message_id lc_answer_no = msg_answer_no;
inline constexpr message_id lc_upload_limit = msg_upload_limit;
inline constexpr message_id lc_change_port = msg_change_port;
inline constexpr message_id lc_seeding_debug = msg_seeding_debug;

struct disk_record {
    std::u16string path;
    std::uint64_t free_bytes = 0;
    std::uint8_t error_type = 0;
};

struct seeding_record {
    bool valid = false;
    std::uint32_t first_status = 0;
    std::uint32_t upload_limit = 0;
    std::uint32_t second_status = 0;
};

// One decoded message from the updater.
struct event {
    std::uint8_t id = 0;
    std::uint8_t state = 0;
    std::uint64_t done = 0, total = 0, rate = 0, seconds_left = 0;
    std::string text;       // narrow payloads (error, info)
    std::u16string wide;    // the installer path
    disk_record disk;
    seeding_record seeding;
};

// Decodes the bytes after the length field. Nothing for a payload that does not fit its id.
std::optional<event> decode(const std::uint8_t* body, std::size_t length);

// A whole packet (length field included) for a command.
std::vector<std::uint8_t> encode_command(message_id id);
std::vector<std::uint8_t> encode_switch_download_type(std::uint8_t type);
std::vector<std::uint8_t> encode_upload_limit(std::uint64_t limit);
std::vector<std::uint8_t> encode_change_port(std::uint16_t port);
std::vector<std::uint8_t> encode_seeding_debug(bool on);

const char* state_name(std::uint8_t state);
const char* message_name(std::uint8_t id);
std::string to_utf8(const std::u16string& text);

}  // namespace launcher
