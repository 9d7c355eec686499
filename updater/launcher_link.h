#pragma once
// The updater's side of the launcher pipe: the messages it sends, the commands
// it receives, the one open question and what stands in for the launcher when
// there is none (a box for a person, or a fixed answer).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "package/installer_types.h"
#include "quelno/win_utils/fixed_packet.h"
#include "quelno/win_utils/pipe_client.h"
#include "updater/question.h"
#include "updater/speed_samples.h"
#include "updater/types.h"

namespace brennamor_updater {

class part_context;

// What the disk-space, port-busy and port-ok messages carry.
struct disk_space_record {
    std::string path;
    std::uint64_t size = 0;
    error_type type = error_torrent_download;
};

// The bar the launcher shows.
struct progress_values {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t rate = 0;
    std::uint64_t estimated_time = 0;
};

// The launcher's commands, and the stops that wait on an open question.
class link_events {
public:
    virtual void abort() = 0;
    // A stop that waited for a question's answer goes on.
    virtual void finish_stop(bool restart) = 0;
    virtual void switch_download_type(std::uint8_t type) = 0;
    virtual void change_upload_speed_limit(std::uint32_t limit) = 0;
    virtual void change_port_number(std::uint16_t port) = 0;
    virtual void switch_seeding_reports(bool on) = 0;
    // The install thread is asked to stop; true once it has been.
    virtual void cancel_installation() = 0;
    virtual bool installation_cancelled() const = 0;

protected:
    ~link_events() = default;
};

class launcher_link {
public:
    launcher_link(part_context& context, link_events& events);
    launcher_link(const launcher_link&) = delete;
    launcher_link& operator=(const launcher_link&) = delete;

    // Connects to the launcher's pipe; its messages and its end reach link_events.
    void open(const std::string& name, boost::system::error_code& ec);
    bool connected() const noexcept { return m_pipe.is_connected(); }
    void shutdown() { m_pipe.shutdown(); }

    // ---- state and progress
    bool send_state_message();
    // Off while seeding alone: the launcher that started it asks for no states.
    void set_report_states(bool on) noexcept { m_report_states = on; }
    bool report_states() const noexcept { return m_report_states; }
    bool send_progress_message();
    // Starts a bar: at 0, and progress reports on.
    void reset_progress();
    progress_values& progress() noexcept { return m_progress; }
    speed_samples& speeds() noexcept { return m_speed_samples; }
    bool progress_reports_on() const noexcept { return m_progress_reports_on; }
    void set_progress_reports(bool on) noexcept { m_progress_reports_on = on; }

    // ---- messages
    bool send_installer_ready_message(const std::string& quoted_path);
    bool send_not_enough_disk_space_message();
    // The message that describes kind, or its box without a launcher.
    bool send_question_message(question_kind kind);
    bool send_cannot_open_file_message() { return send_question_message(question_kind::cannot_open_file); }
    bool send_cannot_close_file_message() { return send_question_message(question_kind::cannot_close_file); }
    bool send_cannot_move_file_message() { return send_question_message(question_kind::cannot_move_file); }
    bool send_cannot_set_file_size_message() { return send_question_message(question_kind::cannot_set_file_size); }
    bool send_cannot_write_to_file_message() { return send_question_message(question_kind::cannot_write_to_file); }
    bool send_cannot_run_shell_command_message() {
        return send_question_message(question_kind::cannot_run_shell_command);
    }
    bool send_cannot_verify_hash_message() { return send_question_message(question_kind::cannot_verify_hash); }
    bool send_ask_to_restart_message();
    bool send_port_is_busy_message();
    bool send_port_is_ok_message();
    bool send_package_hash_mismatch_message();
    bool send_error_message(const char* text);
    // Formats an error text (at most 249 characters), logs it and, with a launcher, sends it.
    void report_error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool send_package_info_message(std::uint32_t info, const char* text);
    bool send_seeding_info_message(std::uint32_t first_status, std::uint32_t upload_limit,
                                   std::uint32_t second_status);

    // ---- the disk-space record
    void fill_not_enough_disk_space_info(error_type type);
    const disk_space_record& disk_space() const noexcept { return m_disk_space; }
    // What a disk-space message would carry (a test's or a port message's record).
    void set_disk_space(const disk_space_record& record) { m_disk_space = record; }
    // More room on the downloads volume than the disk-space record holds.
    bool free_space_grew() const;

    // ---- questions
    // Sends msg_question and returns at once; on_answer runs later on the loop
    // with the launcher's answer. Without a launcher it runs at once with no.
    // While the question is open, a stop (abort, restart) is recorded and
    // carried out when the answer or the disconnection arrives.
    void ask_question(std::function<void(bool yes)> on_answer);
    bool question_open() const noexcept { return static_cast<bool>(m_question.on_answer); }
    // msg_answer_yes and msg_answer_no.
    void on_answer(bool yes);
    // For a worker thread only (the install thread); never call it on the loop.
    // Posts the question to the loop, which sends the message that describes the
    // problem and then msg_question, and blocks until the loop replies. Yes only
    // when the launcher answered yes. No when it answered no, when the pipe
    // closes or the run stops (abort, install cancel) before the answer, when
    // the loop has stopped, or when its queue is destroyed unrun; asked on the
    // loop's own thread, at once. Without a launcher the local box of the
    // message is shown on the calling thread and Retry means yes. The loop must
    // be kept running (a work guard) while a worker may ask.
    bool ask_from_worker(question_kind kind);
    // The box that stands in for the message of kind when no launcher is connected.
    local_prompt fallback_prompt(question_kind kind);
    // A stop that met an open question: recorded, or the worker's question answered no.
    bool stop_waits_for_answer(bool restart);

    void on_pipe_message(const quelno::win_utils::pipe_packet& packet);
    void on_pipe_disconnected();

private:
    bool send_packet(quelno::win_utils::pipe_packet& packet);
    bool send_empty_message(std::uint8_t id);
    bool send_disk_space_message(std::uint8_t id);
    void open_worker_question(question_kind kind, const std::shared_ptr<answer_promise>& reply);
    bool prompt_locally(const local_prompt& prompt);
    std::string disk_space_volume() const;
    std::string disk_space_prompt_text() const;

    part_context& m_context;
    link_events& m_events;
    quelno::win_utils::pipe_client m_pipe;
    open_question m_question;
    // The launcher's last answer: 1 yes, 2 no, 0 none since the last question.
    std::uint32_t m_answer = 0;
    bool m_report_states = true;
    bool m_progress_reports_on = false;
    // Without a launcher a failed installation restarts an update once, no more.
    bool m_restarted_locally = false;
    progress_values m_progress;
    speed_samples m_speed_samples;
    disk_space_record m_disk_space;
};

}  // namespace brennamor_updater
