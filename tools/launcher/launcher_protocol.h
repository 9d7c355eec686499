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
