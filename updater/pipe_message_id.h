#pragma once
#include <cstdint>

namespace brennamor_updater {

// Message ids of the launcher pipe.
enum pipe_message_id : std::uint8_t {
    // updater to launcher
    msg_progress = 1,
    msg_state = 2,
    msg_installer_ready = 3,
    msg_not_enough_disk_space = 4,
    msg_error = 5,
    msg_package_info_first = 6,  // 6 + info_messages_enum, up to 12
    msg_question = 13,
    msg_cannot_open_file = 14,
    msg_cannot_close_file = 15,
    msg_cannot_move_file = 16,
    msg_cannot_run_shell_command = 17,
    msg_port_is_busy = 19,
    msg_port_is_ok = 20,
    msg_cannot_verify_hash = 21,
    msg_package_hash_mismatch = 22,
    msg_seeding_info = 23,
    msg_ask_to_restart = 24,
    // launcher to updater
    msg_switch_download_type = 25,
    msg_abort = 26,
    msg_answer_yes = 27,
    msg_answer_no = 28,
    msg_upload_limit = 29,
    msg_change_port = 32,
    msg_seeding_debug = 33,  // any id without a meaning of its own switches the seeding reports
};

}  // namespace brennamor_updater
