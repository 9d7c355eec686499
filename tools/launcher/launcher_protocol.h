#pragma once
// The launcher's side of the updater pipe, written from the protocol's tables
// alone: every packet is a little-endian u16 length (bytes after it), a u8
// message id and the payload.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// Ids the updater sends.
enum updater_message : std::uint8_t {
    um_progress = 1,
    um_state = 2,
    um_installer_ready = 3,
    um_not_enough_disk_space = 4,
    um_error = 5,
    um_info_cmd = 6,
    um_info_extract = 7,
    um_info_assert = 8,
    um_info_patch = 9,
    um_info_move_transacted = 10,
    um_info_start_transaction = 11,
    um_info_commit_transaction = 12,
    um_question = 13,
    um_cannot_open_file = 14,
    um_cannot_close_file = 15,
    um_cannot_move_file = 16,
    um_cannot_run_shell_command = 17,
    um_port_is_busy = 19,
    um_port_is_ok = 20,
    um_cannot_verify_hash = 21,
    um_package_hash_mismatch = 22,
    um_seeding_info = 23,
    um_ask_to_restart = 24,
};

// Ids the launcher sends.
enum launcher_command : std::uint8_t {
    lc_switch_download_type = 25,
    lc_abort = 26,
    lc_answer_yes = 27,
    lc_answer_no = 28,
    lc_upload_limit = 29,
    lc_change_port = 32,
    lc_seeding_debug = 33,
};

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
std::vector<std::uint8_t> encode_command(launcher_command id);
std::vector<std::uint8_t> encode_switch_download_type(std::uint8_t type);
std::vector<std::uint8_t> encode_upload_limit(std::uint64_t limit);
std::vector<std::uint8_t> encode_change_port(std::uint16_t port);
std::vector<std::uint8_t> encode_seeding_debug(bool on);

const char* state_name(std::uint8_t state);
const char* message_name(std::uint8_t id);
std::string to_utf8(const std::u16string& text);

}  // namespace launcher
