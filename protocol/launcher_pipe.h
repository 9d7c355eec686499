#pragma once
// What travels on the pipe between the updater and its launcher, named once for
// both sides: the message ids and the state numbers. It includes nothing of the
// project, so that the agent and any launcher may include it. The numbers leave
// the process: keep them.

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
    msg_info_cmd = msg_package_info_first,
    msg_info_extract = 7,
    msg_info_assert = 8,
    msg_info_patch = 9,
    msg_info_move_transacted = 10,
    msg_info_start_transaction = 11,
    msg_info_commit_transaction = 12,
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

// The updater's state, as msg_state carries it.
enum updater_state : std::int32_t {
    state_none = 0,
    state_failed = 1,
    state_starting = 2,
    state_invalid_arguments = 3,
    state_checking_version = 4,
    state_version_check_error = 5,
    state_loading_torrent = 6,
    state_torrent_loading_error = 7,
    state_checking_files = 8,
    state_downloading = 9,
    state_download_error = 10,
    state_saving_resume_data = 11,
    state_download_complete = 12,
    state_installer_downloaded = 13,
    state_latest_version = 14,
    state_aborted = 15,
    state_installing = 16,
    state_installed = 17,
    state_uninstalled = 18,
    state_copied = 19,
    state_not_enough_disk_space = 20,
    state_seeding = 21,
    state_server_maintenance = 22,
    state_restarting = 23,
};

}  // namespace brennamor_updater
