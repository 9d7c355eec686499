// Messages to and from the launcher, and what stands in for them without one.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "quelno/logging/log.h"
#include "quelno/platform/files.h"
#include "quelno/platform/user_prompt.h"
#include "quelno/win_utils/packet_reader.h"
#include "quelno/win_utils/packet_writer.h"
#include "updater/format_size.h"
#include "updater/log.h"
#include "protocol/launcher_pipe.h"
#include "updater/string_table.h"
#include "updater/updater.h"

namespace brennamor_updater {

using quelno::platform::prompt_answer;
using quelno::platform::prompt_buttons;
using quelno::win_utils::packet_writer;
using quelno::win_utils::pipe_packet;

namespace {

// Each outgoing message begins with its id byte, written before any payload; the packet is
// returned so that a writer can chain the payload straight after the id.
pipe_packet& new_packet(pipe_packet& packet, std::uint8_t id) {
    packet_writer(packet).u8(id);
    return packet;
}

// BRENNAMOR_UPDATER_PROMPT_ANSWER ("retry" or "cancel") fixes the answer of the
// Retry/Cancel boxes for scripts and tests.
std::optional<prompt_answer> preset_answer() {
    // Only the exact value "retry" gives Retry; any other set value, such as "Retry" or "yes",
    // gives Cancel.
    const char* fixed = std::getenv("BRENNAMOR_UPDATER_PROMPT_ANSWER");
    if (fixed == nullptr)
        return std::nullopt;
    return std::strcmp(fixed, "retry") == 0 ? prompt_answer::retry : prompt_answer::cancel;
}

// The box that stands in for the launcher; what it asked is logged.
prompt_answer ask_person(const char* caption, const char* text, prompt_buttons buttons) {
    QUELNO_LOG("prompt", quelno::logging::level_warning, "%s: %s", caption, text);
    // Only Retry/Cancel boxes take the preset answer; OK boxes always go to the prompt as they
    // are.
    const std::optional<prompt_answer> preset =
        buttons == prompt_buttons::retry_cancel ? preset_answer() : std::nullopt;
    // The warning only logs that nobody can answer; the answer itself still comes from
    // user_prompt.
    if (buttons == prompt_buttons::retry_cancel && !preset && !quelno::platform::interactive_terminal())
        QUELNO_LOG("prompt", quelno::logging::level_warning, "nobody to ask: Cancel");
    return quelno::platform::user_prompt(caption, text, buttons, preset);
}

void write_disk_space_record(pipe_packet& packet, const disk_space_record& record) {
    // The layout shared by the disk-space, port-busy and port-ok messages: the path as a wide
    // string, the size as 64 bits, then the type as one byte.
    packet_writer(packet).wide_string(record.path).u64(record.size).u8(record.type);
}

}  // namespace

bool updater::send_packet(pipe_packet& packet) {
    // Without a connection the packet is sealed but not sent, and false tells the caller that
    // nothing went out.
    if (!m_pipe.is_connected()) {
        packet.seal();
        return false;
    }
    boost::system::error_code ec;
    m_pipe.send(packet, ec);
    // With a connection, true only when the send reported no error.
    return !ec;
}

bool updater::send_empty_message(std::uint8_t id) {
    pipe_packet packet;
    return send_packet(new_packet(packet, id));
}

bool updater::send_state_message() {
    pipe_packet packet;
    // Only the low byte of the state travels: a state of 0x103 would arrive as 3.
    packet_writer(new_packet(packet, msg_state)).u8(static_cast<std::uint8_t>(m_state & 0xFF));
    return send_packet(packet);
}

bool updater::send_progress_message() {
    // A zero rate is filled from the speed samples before sending, and it stays in m_progress, so
    // later messages reuse it until reset_progress zeroes it again.
    if (m_progress.rate == 0 && !m_speed_samples.empty())
        m_progress.rate = m_speed_samples.rate();
    pipe_packet packet;
    packet_writer(new_packet(packet, msg_progress))
        .u64(m_progress.done)
        .u64(m_progress.total)
        .u64(m_progress.rate)
        .u64(m_progress.estimated_time);
    return send_packet(packet);
}

void updater::reset_progress() {
    // Reports are switched on even with the pipe disabled, but the counters are zeroed and sent
    // only when it is not.
    m_progress_reports_on = true;
    if (m_pipe_disabled)
        return;
    m_progress.done = 0;
    m_progress.total = 0;
    m_progress.rate = 0;
    if (m_pipe.is_connected())
        send_progress_message();
}

bool updater::send_installer_ready_message(const std::string& quoted_path) {
    pipe_packet packet;
    packet_writer(new_packet(packet, msg_installer_ready)).wide_string(quoted_path);
    return send_packet(packet);
}

void updater::fill_not_enough_disk_space_info(error_type type) {
    UPDATER_LOG_INFO("fill not enough disk space info");
    // No drive letters here: the record names the folder of the downloaded file.
    std::string folder = m_downloaded_path;
    const std::size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.empty() && slash == 0)
        folder = "/";
    m_disk_space.path = folder;
    boost::system::error_code ec;
    // The path is stored first because disk_space_volume falls back to it when no downloads folder
    // is set; the error code is not checked.
    m_disk_space.size = quelno::platform::free_space(disk_space_volume(), ec);
    m_disk_space.type = type;
}

std::string updater::disk_space_volume() const {
    // The downloads folder, when set, is where free space is measured, whatever path the record
    // names.
    if (!m_downloads_folder.empty())
        return m_downloads_folder;
    return m_disk_space.path;
}

bool updater::free_space_grew() const {
    boost::system::error_code ec;
    const std::uint64_t now = quelno::platform::free_space(disk_space_volume(), ec);
    // A failed query counts as no growth; the comparison is against the size stored by the last
    // fill or set_disk_space.
    return !ec && now > m_disk_space.size;
}

std::string updater::disk_space_prompt_text() const {
    // A type k at or below error_file_write picks the string k entries after
    // string_torrent_download_error; any later type gets the general not-enough-disk-space text.
    const unsigned format_id =
        m_disk_space.type <= error_file_write ? static_cast<unsigned>(string_torrent_download_error) + static_cast<unsigned>(m_disk_space.type)
                                              : static_cast<unsigned>(string_not_enough_disk_space);
    char drive[262];
    // A one-character path is shown as a drive letter, upper-cased, so "c" becomes "C:"; any
    // longer path is shown in double quotes.
    if (m_disk_space.path.size() == 1) {
        char letter = m_disk_space.path[0];
        if (letter >= 'a' && letter <= 'z')
            letter = static_cast<char>(letter - 'a' + 'A');
        std::snprintf(drive, sizeof drive, "%c:", letter);
    } else {
        std::snprintf(drive, sizeof drive, "\"%s\"", m_disk_space.path.c_str());
    }
    const std::string size = format_size(m_disk_space.size);
    char message[129];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    std::snprintf(message, sizeof message, load_string(format_id), drive, size.c_str());
#pragma GCC diagnostic pop
    return message;
}

local_prompt updater::fallback_prompt(question_kind kind) {
    local_prompt prompt;
    prompt.caption = load_string(string_warning_caption);
    switch (kind) {
    case question_kind::cannot_set_file_size:
    case question_kind::cannot_write_to_file:
        // These two kinds refill the disk-space record as a side effect, so the box shows the
        // current free space.
        fill_not_enough_disk_space_info(kind == question_kind::cannot_set_file_size ? error_file_size : error_file_write);
        prompt.text = disk_space_prompt_text();
        break;
    case question_kind::cannot_open_file: prompt.text = load_string(string_cannot_open_file); break;
    case question_kind::cannot_close_file: prompt.text = load_string(string_cannot_close_file); break;
    case question_kind::cannot_move_file: prompt.text = load_string(string_cannot_move_file); break;
    case question_kind::cannot_run_shell_command: prompt.text = load_string(string_cannot_run_shell_command); break;
    case question_kind::cannot_verify_hash: prompt.text = load_string(string_cannot_verify_hash); break;
    }
    return prompt;
}

bool updater::prompt_locally(const local_prompt& prompt) {
    // Only Retry counts as yes; every other answer is no.
    return ask_person(prompt.caption.c_str(), prompt.text.c_str(), prompt.buttons) == prompt_answer::retry;
}

bool updater::send_not_enough_disk_space_message() {
    UPDATER_LOG_INFO("send not enough disk space message");
    // With a launcher the result says whether the record was sent; without one, whether the person
    // chose Retry.
    if (m_pipe.is_connected()) {
        pipe_packet packet;
        write_disk_space_record(new_packet(packet, msg_not_enough_disk_space), m_disk_space);
        return send_packet(packet);
    }
    local_prompt prompt;
    prompt.caption = load_string(string_warning_caption);
    prompt.text = disk_space_prompt_text();
    return prompt_locally(prompt);
}

bool updater::send_cannot_open_file_message() {
    UPDATER_LOG_INFO("send cannot open file message");
    return m_pipe.is_connected() ? send_empty_message(msg_cannot_open_file) : prompt_locally(fallback_prompt(question_kind::cannot_open_file));
}

bool updater::send_cannot_close_file_message() {
    UPDATER_LOG_INFO("send cannot close file message");
    return m_pipe.is_connected() ? send_empty_message(msg_cannot_close_file) : prompt_locally(fallback_prompt(question_kind::cannot_close_file));
}

bool updater::send_cannot_move_file_message() {
    UPDATER_LOG_INFO("send cannot move file message");
    return m_pipe.is_connected() ? send_empty_message(msg_cannot_move_file) : prompt_locally(fallback_prompt(question_kind::cannot_move_file));
}

bool updater::send_cannot_set_file_size_message() {
    UPDATER_LOG_INFO("send cannot set file size message");
    // The record is refilled with the file-size type just before sending, so the message carries
    // the free space of this moment.
    fill_not_enough_disk_space_info(error_file_size);
    return send_not_enough_disk_space_message();
}

bool updater::send_cannot_write_to_file_message() {
    UPDATER_LOG_INFO("send cannot write to file message");
    // The same as for file size, but with the write-error type, which picks another text in the
    // local box.
    fill_not_enough_disk_space_info(error_file_write);
    return send_not_enough_disk_space_message();
}

bool updater::send_cannot_run_shell_command_message() {
    UPDATER_LOG_INFO("send cannot run shell command message");
    return m_pipe.is_connected() ? send_empty_message(msg_cannot_run_shell_command)
                                 : prompt_locally(fallback_prompt(question_kind::cannot_run_shell_command));
}

bool updater::send_cannot_verify_hash_message() {
    UPDATER_LOG_INFO("send cannot verify hash message");
    return m_pipe.is_connected() ? send_empty_message(msg_cannot_verify_hash) : prompt_locally(fallback_prompt(question_kind::cannot_verify_hash));
}

bool updater::send_package_hash_mismatch_message() {
    UPDATER_LOG_INFO("send package hash mismatch message");
    if (m_pipe.is_connected())
        return send_empty_message(msg_package_hash_mismatch);
    // Without a launcher the box has only OK, and the result is true whatever the person does.
    ask_person(load_string(string_warning_caption), load_string(string_package_corrupted), prompt_buttons::ok);
    return true;
}

bool updater::send_error_message(const char* text) {
    if (m_pipe.is_connected()) {
        pipe_packet packet;
        packet_writer(new_packet(packet, msg_error)).narrow_string(text);
        return send_packet(packet);
    }
    // The same pattern: a box with only OK, and true as the result.
    ask_person("Updater error:", text, prompt_buttons::ok);
    return true;
}

void updater::report_error(const char* format, ...) {
    // Formatted in full first, so that the cut to the error text's size falls
    // between characters.
    char formatted[4 * (max_error_text_length + 1)];
    va_list args;
    va_start(args, format);
    std::vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
    char text[max_error_text_length + 1];
    // The longest prefix of whole UTF-8 characters that fits in text, so a multi-byte character is
    // never split at the cut.
    const std::size_t length =
        quelno::win_utils::utf8_prefix_length(formatted, max_error_text_length);
    std::memcpy(text, formatted, length);
    text[length] = '\0';
    UPDATER_LOG_ERROR("%s", text);
    // The text is always logged; it goes to the launcher, or to a local box without one, only
    // while the pipe is enabled.
    if (!m_pipe_disabled)
        send_error_message(text);
}

bool updater::send_package_info_message(std::uint32_t info, const char* text) {
    pipe_packet packet;
    // The id is 6 plus info: info 2 becomes id 8. The cast keeps only the low byte of the sum.
    packet_writer(new_packet(packet, static_cast<std::uint8_t>(msg_package_info_first + info))).narrow_string(text);
    return send_packet(packet);
}

bool updater::send_ask_to_restart_message() {
    UPDATER_LOG_INFO("send ask to restart message");
    if (m_pipe.is_connected())
        return send_empty_message(msg_ask_to_restart);
    // Nobody to ask. A fresh download may mend a damaged package, once a run;
    // a package named on the command line would only be lost.
    if (m_action == action_install || m_restarted_locally) {
        UPDATER_LOG_INFO("no restart without a launcher");
        return false;
    }
    m_restarted_locally = true;
    restart_installation();
    return true;
}

bool updater::send_port_is_busy_message() {
    pipe_packet packet;
    // Both port messages carry whatever record set_disk_space last stored, not a freshly filled
    // one.
    write_disk_space_record(new_packet(packet, msg_port_is_busy), m_disk_space);
    return send_packet(packet);
}

bool updater::send_port_is_ok_message() {
    pipe_packet packet;
    write_disk_space_record(new_packet(packet, msg_port_is_ok), m_disk_space);
    return send_packet(packet);
}

bool updater::send_seeding_info_message(std::uint32_t first_status, std::uint32_t second_status) {
    pipe_packet packet;
    // A true flag comes first, then the first status, the current upload limit and the second
    // status.
    packet_writer(new_packet(packet, msg_seeding_info)).flag(true).u32(first_status).u32(m_upload_limit).u32(second_status);
    return send_packet(packet);
}

void updater::on_pipe_message(const pipe_packet& packet) {
    // Incoming packets hold their id at byte 2 and the payload after it; anything shorter than 3
    // bytes is dropped without a log line.
    if (packet.size() < 3)
        return;
    const std::uint8_t id = packet.data()[2];
    UPDATER_LOG_INFO("on pipe message, %u", static_cast<unsigned>(id));
    quelno::win_utils::packet_reader payload(packet.data() + 3, packet.size() - 3);
    const auto too_short = [id] {
        UPDATER_LOG_WARNING("pipe message %u ignored: its payload is too short", static_cast<unsigned>(id));
    };
    switch (id) {
    case msg_switch_download_type: {
        std::uint8_t type = 0;
        if (!payload.u8(type))
            return too_short();
        switch_download_type(type);
        break;
    }
    case msg_abort:
        abort();
        break;
    case msg_answer_yes:
        on_answer(true);
        break;
    case msg_answer_no:
        on_answer(false);
        break;
    case msg_upload_limit: {
        std::uint64_t limit = 0;
        if (!payload.u64(limit))
            return too_short();
        // The 64-bit limit is clamped before narrowing: 5000000000 becomes 2147483647.
        change_upload_speed_limit(static_cast<std::uint32_t>(limit > 2147483647u ? 2147483647u : limit));
        break;
    }
    case msg_change_port: {
        std::uint16_t port = 0;
        if (!payload.u16(port))
            return too_short();
        change_port_number(port);
        break;
    }
    default: {
        // Every other id is the seeding-debug switch.
        std::uint8_t on = 0;
        if (!payload.u8(on))
            return too_short();
        // A non-zero byte starts the seeding-debug timer and zero cancels the report timer; ids
        // 30, 31 and 33 all land here.
        if (on != 0)
            start_seeding_debug_timer();
        else
            m_seeding_report_timer.cancel();
        break;
    }
    }
}

void updater::on_pipe_disconnected() {
    UPDATER_LOG_INFO("on pipe disconnected");
    if (question_open()) {
        // The question is moved out and m_question is assigned afresh, because a moved-from
        // std::function has an unspecified state; question_open() is false before any callback
        // runs.
        open_question question = std::move(m_question);
        m_question = open_question{};
        // A worker is told no; a question of the loop ends with the run.
        if (question.from_worker)
            question.on_answer(false);
    }
    abort();
}

}  // namespace brennamor_updater
