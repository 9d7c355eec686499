// Messages to and from the launcher, the one open question, and what stands
// in for them without a launcher. Questions are states of the loop: no handler
// waits for an answer, so timers, pipe messages and stops keep being served,
// and a worker thread asks through a promise that the loop fulfils.

#include "updater/launcher_link.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/asio/post.hpp>

#include "protocol/launcher_pipe.h"
#include "quelno/logging/log.h"
#include "quelno/platform/files.h"
#include "quelno/platform/user_prompt.h"
#include "quelno/win_utils/packet_reader.h"
#include "quelno/win_utils/packet_writer.h"
#include "updater/format_size.h"
#include "updater/log.h"
#include "updater/part_context.h"
#include "updater/string_table.h"

namespace brennamor_updater {

using quelno::platform::prompt_answer;
using quelno::platform::prompt_buttons;
using quelno::win_utils::packet_writer;
using quelno::win_utils::pipe_packet;

namespace {

// Every question a worker may ask: the message that describes it to the
// launcher and the text of the box that stands in for one. The two about the
// disk send (or show) the disk-space record instead.
struct question_entry {
    question_kind kind;
    // Logged when the question is sent, whether or not a launcher is connected.
    const char* log_line;
    // For these entries, message and text are not used: the question goes out as the disk-space
    // record, or the box is built from it.
    bool about_disk_space;
    // Read only when about_disk_space is set; the other entries carry error_file_size without it
    // being looked at.
    error_type disk_error;
    std::uint8_t message;
    string_id text;
};

// The entries must stay in question_kind order, because entry_of indexes the table by the kind's
// value.
constexpr question_entry question_table[] = {
    {question_kind::cannot_set_file_size, "send cannot set file size message", true, error_file_size,
     msg_not_enough_disk_space, string_file_size_error},
    {question_kind::cannot_write_to_file, "send cannot write to file message", true, error_file_write,
     msg_not_enough_disk_space, string_file_write_error},
    {question_kind::cannot_open_file, "send cannot open file message", false, error_file_size, msg_cannot_open_file,
     string_cannot_open_file},
    {question_kind::cannot_close_file, "send cannot close file message", false, error_file_size,
     msg_cannot_close_file, string_cannot_close_file},
    {question_kind::cannot_move_file, "send cannot move file message", false, error_file_size, msg_cannot_move_file,
     string_cannot_move_file},
    {question_kind::cannot_run_shell_command, "send cannot run shell command message", false, error_file_size,
     msg_cannot_run_shell_command, string_cannot_run_shell_command},
    {question_kind::cannot_verify_hash, "send cannot verify hash message", false, error_file_size,
     msg_cannot_verify_hash, string_cannot_verify_hash},
};

constexpr bool table_in_kind_order() {
    for (std::size_t i = 0; i < std::size(question_table); ++i)
        if (static_cast<std::size_t>(question_table[i].kind) != i)
            return false;
    return true;
}
// Checked at compile time, so inserting or reordering a kind without matching the table fails the
// build.
static_assert(table_in_kind_order(), "the question table is indexed by question_kind");

const question_entry& entry_of(question_kind kind) { return question_table[static_cast<std::size_t>(kind)]; }

// The id of a launcher message follows the packet's length.
std::uint8_t message_id_of(const pipe_packet& packet) { return packet.data()[pipe_packet::header_size]; }
// The payload starts after the header and the one id byte.
constexpr std::uint32_t payload_offset = pipe_packet::header_size + 1;

// Writes the id as the first byte after the header; every sender builds on this before adding its
// payload.
pipe_packet& new_packet(pipe_packet& packet, std::uint8_t id) {
    packet_writer(packet).u8(id);
    return packet;
}

// BRENNAMOR_UPDATER_PROMPT_ANSWER ("retry" or "cancel") fixes the answer of the
// Retry/Cancel boxes for scripts and tests.
std::optional<prompt_answer> preset_answer() {
    const char* fixed = std::getenv("BRENNAMOR_UPDATER_PROMPT_ANSWER");
    if (fixed == nullptr)
        return std::nullopt;
    // Any value other than "retry", including an empty one, is taken as cancel.
    return std::strcmp(fixed, "retry") == 0 ? prompt_answer::retry : prompt_answer::cancel;
}

// The box that stands in for the launcher; what it asked is logged.
prompt_answer ask_person(const char* caption, const char* text, prompt_buttons buttons) {
    QUELNO_LOG("prompt", quelno::logging::level_warning, "%s: %s", caption, text);
    // Only Retry/Cancel boxes can be preset; OK boxes always go to user_prompt without one.
    const std::optional<prompt_answer> preset =
        buttons == prompt_buttons::retry_cancel ? preset_answer() : std::nullopt;
    // Only a log line: the answer itself still comes from user_prompt.
    if (buttons == prompt_buttons::retry_cancel && !preset && !quelno::platform::interactive_terminal())
        QUELNO_LOG("prompt", quelno::logging::level_warning, "nobody to ask: Cancel");
    return quelno::platform::user_prompt(caption, text, buttons, preset);
}

void write_disk_space_record(pipe_packet& packet, const disk_space_record& record) {
    packet_writer(packet).wide_string(record.path).u64(record.size).u8(record.type);
}

}  // namespace

launcher_link::launcher_link(part_context& context, link_events& events)
    : m_context(context), m_events(events), m_pipe(context.io()) {}

// The handlers are set before open, so a message or disconnect reported during open already
// reaches this object.
void launcher_link::open(const std::string& name, boost::system::error_code& ec) {
    m_pipe.on_disconnected = [this] { on_pipe_disconnected(); };
    m_pipe.on_message = [this](const pipe_packet& packet) { on_pipe_message(packet); };
    m_pipe.open(name, ec);
}

bool launcher_link::send_packet(pipe_packet& packet) {
    // Without a connection the packet is sealed but not sent, and false is returned.
    if (!m_pipe.is_connected()) {
        packet.seal();
        return false;
    }
    boost::system::error_code ec;
    m_pipe.send(packet, ec);
    return !ec;
}

bool launcher_link::send_empty_message(std::uint8_t id) {
    pipe_packet packet;
    return send_packet(new_packet(packet, id));
}

bool launcher_link::send_state_message() {
    pipe_packet packet;
    // Only the low byte of the state goes out.
    packet_writer(new_packet(packet, msg_state)).u8(static_cast<std::uint8_t>(m_context.state() & 0xFF));
    return send_packet(packet);
}

bool launcher_link::send_progress_message() {
    // A zero rate is filled from the speed samples when there are any, and stays in m_progress
    // until reset_progress clears it.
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

void launcher_link::reset_progress() {
    // Reports are switched on even with the pipe disabled; the counters are then left as they
    // were.
    m_progress_reports_on = true;
    if (m_context.options().pipe_disabled)
        return;
    m_progress.done = 0;
    m_progress.total = 0;
    m_progress.rate = 0;
    // estimated_time is not cleared here, so the first message after a reset carries the last
    // estimate.
    if (m_pipe.is_connected())
        send_progress_message();
}

bool launcher_link::send_installer_ready_message(const std::string& quoted_path) {
    pipe_packet packet;
    packet_writer(new_packet(packet, msg_installer_ready)).wide_string(quoted_path);
    return send_packet(packet);
}

void launcher_link::fill_not_enough_disk_space_info(error_type type) {
    UPDATER_LOG_INFO("fill not enough disk space info");
    // No drive letters here: the record names the folder of the downloaded file.
    std::string folder = m_context.download().downloaded_path;
    // The folder is everything before the last slash. "/a/b//f.bin" becomes "/a/b/" and then
    // "/a/b", "/f.bin" gives "" and then "/", and a name without a slash gives "".
    const std::size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.empty() && slash == 0)
        folder = "/";
    m_disk_space.path = folder;
    boost::system::error_code ec;
    // The error code is not examined, so size is whatever free_space returns.
    m_disk_space.size = quelno::platform::free_space(disk_space_volume(), ec);
    m_disk_space.type = type;
}

std::string launcher_link::disk_space_volume() const {
    const std::string& downloads = m_context.options().downloads_folder;
    // A downloads folder given in the options is measured instead of the folder taken from the
    // download path.
    if (!downloads.empty())
        return downloads;
    return m_disk_space.path;
}

bool launcher_link::free_space_grew() const {
    boost::system::error_code ec;
    const std::uint64_t now = quelno::platform::free_space(disk_space_volume(), ec);
    // Compared with the size recorded by fill_not_enough_disk_space_info; a failed query counts as
    // no growth.
    return !ec && now > m_disk_space.size;
}

std::string launcher_link::disk_space_prompt_text() const {
    // Types up to error_file_write pick a string at their own offset from
    // string_torrent_download_error. Every other type uses the generic not-enough-space text.
    const unsigned format_id =
        m_disk_space.type <= error_file_write ? static_cast<unsigned>(string_torrent_download_error) + static_cast<unsigned>(m_disk_space.type)
                                              : static_cast<unsigned>(string_not_enough_disk_space);
    char drive[262];
    // A one-character path is shown as an upper-case drive letter, for example "c" as "C:". Longer
    // paths are shown quoted.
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
    // The format comes from the string table and takes the drive and then the size; snprintf cuts
    // the result to 128 characters.
    std::snprintf(message, sizeof message, load_string(format_id), drive, size.c_str());
#pragma GCC diagnostic pop
    return message;
}

local_prompt launcher_link::fallback_prompt(question_kind kind) {
    const question_entry& entry = entry_of(kind);
    local_prompt prompt;
    prompt.caption = load_string(string_warning_caption);
    // The record is refilled each time, so the box shows the free space as it is now.
    if (entry.about_disk_space) {
        fill_not_enough_disk_space_info(entry.disk_error);
        prompt.text = disk_space_prompt_text();
    } else {
        prompt.text = load_string(entry.text);
    }
    return prompt;
}

bool launcher_link::prompt_locally(const local_prompt& prompt) {
    return ask_person(prompt.caption.c_str(), prompt.text.c_str(), prompt.buttons) == prompt_answer::retry;
}

bool launcher_link::send_not_enough_disk_space_message() {
    UPDATER_LOG_INFO("send not enough disk space message");
    if (m_pipe.is_connected())
        return send_disk_space_message(msg_not_enough_disk_space);
    local_prompt prompt;
    prompt.caption = load_string(string_warning_caption);
    prompt.text = disk_space_prompt_text();
    return prompt_locally(prompt);
}

bool launcher_link::send_question_message(question_kind kind) {
    const question_entry& entry = entry_of(kind);
    UPDATER_LOG_INFO("%s", entry.log_line);
    if (entry.about_disk_space) {
        fill_not_enough_disk_space_info(entry.disk_error);
        return send_not_enough_disk_space_message();
    }
    // When connected, the result is whether the send worked, not an answer. Without a connection
    // it is true only if the person picks Retry.
    return m_pipe.is_connected() ? send_empty_message(entry.message) : prompt_locally(fallback_prompt(kind));
}

bool launcher_link::send_package_hash_mismatch_message() {
    UPDATER_LOG_INFO("send package hash mismatch message");
    if (m_pipe.is_connected())
        return send_empty_message(msg_package_hash_mismatch);
    // Only OK is offered, so the box's result is ignored and the call counts as done.
    ask_person(load_string(string_warning_caption), load_string(string_package_corrupted), prompt_buttons::ok);
    return true;
}

bool launcher_link::send_error_message(const char* text) {
    if (m_pipe.is_connected()) {
        pipe_packet packet;
        packet_writer(new_packet(packet, msg_error)).narrow_string(text);
        return send_packet(packet);
    }
    // Without a launcher the error is shown in an OK box, and true is returned.
    ask_person("Updater error:", text, prompt_buttons::ok);
    return true;
}

void launcher_link::report_error(const char* format, ...) {
    // Formatted in full first, so that the cut to the error text's size falls
    // between characters.
    char formatted[4 * (max_error_text_length + 1)];
    va_list args;
    va_start(args, format);
    std::vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
    char text[max_error_text_length + 1];
    // The copy length never exceeds max_error_text_length, which leaves room for the terminator in
    // text.
    const std::size_t length =
        quelno::win_utils::utf8_prefix_length(formatted, max_error_text_length);
    std::memcpy(text, formatted, length);
    text[length] = '\0';
    UPDATER_LOG_ERROR("%s", text);
    // Always logged; sent (or shown in a box when there is no connection) unless the pipe is
    // disabled.
    if (!m_context.options().pipe_disabled)
        send_error_message(text);
}

bool launcher_link::send_package_info_message(std::uint32_t info, const char* text) {
    pipe_packet packet;
    // Each kind of info gets its own message id, offset from msg_package_info_first and cut to one
    // byte.
    packet_writer(new_packet(packet, static_cast<std::uint8_t>(msg_package_info_first + info))).narrow_string(text);
    return send_packet(packet);
}

bool launcher_link::send_ask_to_restart_message() {
    UPDATER_LOG_INFO("send ask to restart message");
    if (m_pipe.is_connected())
        return send_empty_message(msg_ask_to_restart);
    // Nobody to ask. A fresh download may mend a damaged package, once a run;
    // a package named on the command line would only be lost.
    if (m_context.options().action == action_install || m_restarted_locally) {
        UPDATER_LOG_INFO("no restart without a launcher");
        return false;
    }
    // Set before the restart, so a second request in the same run takes the refusal above.
    m_restarted_locally = true;
    m_context.restart_installation();
    return true;
}

bool launcher_link::send_disk_space_message(std::uint8_t id) {
    pipe_packet packet;
    write_disk_space_record(new_packet(packet, id), m_disk_space);
    return send_packet(packet);
}

bool launcher_link::send_port_is_busy_message() { return send_disk_space_message(msg_port_is_busy); }

bool launcher_link::send_port_is_ok_message() { return send_disk_space_message(msg_port_is_ok); }

bool launcher_link::send_seeding_info_message(std::uint32_t first_status, std::uint32_t upload_limit,
                                              std::uint32_t second_status) {
    pipe_packet packet;
    // A true flag comes before the three values.
    packet_writer(new_packet(packet, msg_seeding_info)).flag(true).u32(first_status).u32(upload_limit).u32(second_status);
    return send_packet(packet);
}

void launcher_link::on_pipe_message(const pipe_packet& packet) {
    // Packets too short to hold an id are dropped without a log line.
    if (packet.size() < payload_offset)
        return;
    const std::uint8_t id = message_id_of(packet);
    UPDATER_LOG_INFO("on pipe message, %u", static_cast<unsigned>(id));
    // Each case reads only what it needs from the bytes after the id; a missing value is logged
    // and the message is ignored.
    quelno::win_utils::packet_reader payload(packet.data() + payload_offset, packet.size() - payload_offset);
    const auto too_short = [id] {
        UPDATER_LOG_WARNING("pipe message %u ignored: its payload is too short", static_cast<unsigned>(id));
    };
    switch (id) {
    case msg_switch_download_type: {
        std::uint8_t type = 0;
        if (!payload.u8(type))
            return too_short();
        m_events.switch_download_type(type);
        break;
    }
    case msg_abort:
        m_events.abort();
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
        m_events.change_upload_speed_limit(upload_limit_of(limit));
        break;
    }
    case msg_change_port: {
        std::uint16_t port = 0;
        if (!payload.u16(port))
            return too_short();
        m_events.change_port_number(port);
        break;
    }
    default: {
        // Every other id is the seeding-debug switch.
        std::uint8_t on = 0;
        if (!payload.u8(on))
            return too_short();
        m_events.switch_seeding_reports(on != 0);
        break;
    }
    }
}

void launcher_link::on_pipe_disconnected() {
    UPDATER_LOG_INFO("on pipe disconnected");
    // The question is moved out and cleared before its callback runs, so the callback sees no open
    // question.
    if (question_open()) {
        open_question question = std::move(m_question);
        m_question = open_question{};
        // A worker is told no; a question of the loop ends with the run.
        if (question.from_worker)
            question.on_answer(false);
    }
    // The run is aborted whether or not a question was open.
    m_events.abort();
}

void launcher_link::ask_question(std::function<void(bool yes)> on_answer) {
    // The new callback is answered at once, so the open question keeps its own callback.
    if (question_open()) {
        // One question at a time: the launcher's answer could not tell them apart.
        UPDATER_LOG_ERROR("a question is already open: the new one is answered no");
        on_answer(false);
        return;
    }
    // The send can fail or reveal the disconnect, which the connection check below then catches.
    send_empty_message(msg_question);
    // Cleared before the answer arrives; on_answer sets 1 for yes and 2 for no, even when no
    // question is open.
    m_answer = 0;
    if (!m_pipe.is_connected()) {
        // Nobody is left to answer: take it as a no rather than wait for ever.
        UPDATER_LOG_WARNING("the launcher left before answering");
        on_answer(false);
        return;
    }
    // A fresh question clears the from_worker, stop_pending and restart flags left from the last
    // one.
    m_question = open_question{};
    m_question.on_answer = std::move(on_answer);
}

void launcher_link::on_answer(bool yes) {
    m_answer = yes ? 1 : 2;
    if (!question_open()) {
        UPDATER_LOG_WARNING("answer without an open question ignored");
        return;
    }
    open_question question = std::move(m_question);
    m_question = open_question{};
    // With a stop waiting, the asker's callback is never called; the stop goes on with the restart
    // flag gathered so far.
    if (question.stop_pending) {
        UPDATER_LOG_INFO("the question is answered: the stop goes on");
        m_events.finish_stop(question.restart);
        return;
    }
    question.on_answer(yes);
}

bool launcher_link::stop_waits_for_answer(bool restart) {
    if (!question_open())
        return false;
    // True means the stop must wait; both worker cases return false and let it go on at once.
    if (m_question.from_worker) {
        // The install thread must not stay blocked on a question whose run is
        // ending; a restart leaves the installation alone.
        if (restart)
            return false;
        m_events.cancel_installation();
        UPDATER_LOG_INFO("the install thread's question is answered no: the run stops");
        open_question question = std::move(m_question);
        m_question = open_question{};
        question.on_answer(false);
        return false;
    }
    // An abort outranks a restart that is already waiting.
    m_question.restart = m_question.stop_pending ? (m_question.restart && restart) : restart;
    m_question.stop_pending = true;
    // The target state is set now, even though the stop itself waits for the answer.
    m_context.set_target_state(m_question.restart ? state_downloading : state_aborted);
    UPDATER_LOG_INFO("a question is open: the stop waits for its answer");
    return true;
}

bool launcher_link::ask_from_worker(question_kind kind) {
    boost::asio::io_context& io = m_context.io();
    // The worker blocks until the loop runs the posted question, so asking from the loop's own
    // thread would never end.
    if (io.get_executor().running_in_this_thread()) {
        // The loop would wait for itself.
        UPDATER_LOG_ERROR("a worker's question asked on the loop's own thread is answered no");
        return false;
    }
    // The loop holds the promise and the worker holds the state it waits on; the shared pointers
    // keep both alive whichever side finishes first.
    auto answer_state = std::make_shared<worker_answer>();
    boost::asio::post(io, [this, kind, reply = std::make_shared<answer_promise>(answer_state)] {
        open_worker_question(kind, reply);
    });
    // A loop that has stopped will never run the question: no.
    std::optional<worker_reply> reply;
    // Polling every 100 ms lets the worker notice a stopped loop that will never fulfil the
    // promise.
    while (!(reply = answer_state->wait_for(std::chrono::milliseconds(100)))) {
        if (io.stopped()) {
            UPDATER_LOG_WARNING("the loop has stopped: the install thread's question is answered no");
            return false;
        }
    }
    // The box runs on the worker thread, so the loop keeps serving the pipe and timers while it is
    // open.
    if (reply->ask_locally)
        return prompt_locally(reply->prompt);
    return reply->yes;
}

void launcher_link::open_worker_question(question_kind kind, const std::shared_ptr<answer_promise>& reply) {
    // A run that is stopping gets a default-made reply without asking anybody.
    if (m_events.installation_cancelled() || m_context.target_state() == state_aborted) {
        UPDATER_LOG_INFO("the run is stopping: the install thread's question is answered no");
        reply->fulfil(worker_reply{});
        return;
    }
    if (!m_pipe.is_connected()) {
        // The box is shown by the asking thread: the loop keeps running meanwhile.
        worker_reply local;
        local.ask_locally = true;
        local.prompt = fallback_prompt(kind);
        reply->fulfil(std::move(local));
        return;
    }
    send_question_message(kind);
    UPDATER_LOG_INFO("pipe is connected");
    // The callback holds its own reference to the promise, so the answer can arrive after this
    // handler returns.
    ask_question([reply](bool yes) {
        worker_reply launcher;
        launcher.yes = yes;
        reply->fulfil(std::move(launcher));
    });
    // ask_question may already have answered no and left nothing open; the flag is set only on a
    // question that is still waiting.
    if (question_open())
        m_question.from_worker = true;
}

}  // namespace brennamor_updater
