#pragma once
// The one object of the process: command-line fields, the state machine, the
// I/O loop on which every handler runs, the launcher pipe, the timers and the
// progress counters. Its members are split over several files by concern.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "package/folder_table.h"
#include "package/installer_types.h"
#include "package/strong_signature.h"
#include "quelno/network_core/http_client.h"
#include "quelno/platform/async_file.h"
#include "quelno/platform/run_folder.h"
#include "quelno/platform/termination_signals.h"
#include "quelno/win_utils/fixed_packet.h"
#include "quelno/win_utils/pipe_client.h"
#include "updater/install_progress.h"
#include "updater/question.h"
#include "updater/speed_samples.h"
#include "updater/timer.h"
#include "updater/types.h"

namespace brennamor_updater {

// What the disk-space, port-busy and port-ok messages carry.
struct disk_space_record {
    std::string path;
    std::uint64_t size = 0;
    error_type type = error_torrent_download;
};

class updater {
public:
    // Reads the command line (argv as the process got it).
    updater(int argc, const char* const* argv);
    ~updater();
    updater(const updater&) = delete;
    updater& operator=(const updater&) = delete;

    // ---- process entry and command line
    int execute();
    void initialize_options();
    bool check_option_paths();
    void start();
    // The arguments as one line, for the log.
    std::string command_line_text() const;

    // ---- state machine
    void set_state(updater_state state);
    void start_update();
    void abort();
    void restart_downloading();
    void abort_or_restart_downloading(bool restart);
    void end_restart_downloading();
    void end_aborting();
    // A request cancelled by a stop has ended: restart or abort, as the stop asked.
    void end_cancelled_request();
    void on_downloading_complete();
    int error_code();

    // ---- launcher pipe
    bool send_state_message();
    bool send_progress_message();
    void reset_progress();
    bool send_installer_ready_message(const std::string& quoted_path);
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
    void fill_not_enough_disk_space_info(error_type type);
    bool send_not_enough_disk_space_message();
    bool send_cannot_open_file_message();
    bool send_cannot_close_file_message();
    bool send_cannot_move_file_message();
    bool send_cannot_set_file_size_message();
    bool send_cannot_write_to_file_message();
    bool send_cannot_run_shell_command_message();
    bool send_ask_to_restart_message();
    bool send_port_is_busy_message();
    bool send_port_is_ok_message();
    bool send_cannot_verify_hash_message();
    bool send_package_hash_mismatch_message();
    bool send_error_message(const char* text);
    // Formats an error text (at most 249 characters), logs it and, with a launcher, sends it.
    void report_error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool send_package_info_message(std::uint32_t info, const char* text);
    bool send_seeding_info_message(std::uint32_t first_status, std::uint32_t second_status);
    void on_pipe_message(const quelno::win_utils::pipe_packet& packet);
    void on_pipe_disconnected();

    // ---- version check
    void send_version_request();
    void on_version_response(const boost::system::error_code& error, unsigned short status);
    void on_version_request_error(const boost::system::error_code& error, unsigned short status);
    void on_version_request_retry_timer_elapsed(const boost::system::error_code& error);

    // ---- direct download
    void start_direct_download();
    void on_direct_download_progress(unsigned int bytes);
    void on_direct_downloaded(const boost::system::error_code& error, unsigned short status);
    void on_direct_download_error(const boost::system::error_code& error, unsigned short status);
    void direct_download_retry_timer_expired(const boost::system::error_code& error);
    // The launcher's answer to the disk-full question.
    void on_disk_full_answer(bool yes);
    // More room on the downloads volume than the disk-space record holds.
    bool free_space_grew() const;
    void on_download_progress_timer(const boost::system::error_code& error);
    bool http_download_complete(const std::string& name);

    // ---- installation (the install thread runs install() and the callbacks it names)
    void start_install(bool start_seeding_too);
    // The seven folders a script names, in the folder table's order.
    std::array<std::string, brennamor::package::given_folder_count> folder_values() const;
    void install();
    brennamor::package::strong_policy strong_policy_of_run() const;
    bool on_package_progress(const brennamor::package::progress_data& record);
    void on_install_progress();
    void package_info(brennamor::package::info_messages_enum kind, const char* text);
    void on_package_info(brennamor::package::info_messages_enum kind, const char* text);
    void package_error(const char* text);
    void on_package_error(const char* text);
    bool on_install_catch_error(unsigned code);
    void on_install_end(brennamor::package::package_install_error_code code);
    // Starts the action again: an update deletes its package for a fresh
    // download; the install action installs the package it was given again.
    void restart_installation();
    // Makes the run's own temporary folder (once a run), after removing those
    // that killed runs left behind. False, reported, when it cannot be made.
    bool prepare_run_folder();

    // ---- members that later work fills in
    bool torrent_download_complete(const std::string& name);
    void start_torrent_loading();
    void start_seeding();
    void uninstall();
    bool copy();
    void run_seeding();
    bool create_shortcut();
    bool async_save_torrent_resume_data(updater_state target);
    void stop_libtorrent_session();
    void release_libtorrent_session();
    void pause_libtorrent_session();
    // No more alerts, no more polling, the session keeps running (it seeds).
    void quiet_libtorrent_session();
    void switch_download_type(std::uint8_t type);
    void change_upload_speed_limit(std::uint32_t limit);
    void change_port_number(std::uint16_t port);
    void start_seeding_debug_timer();
    void cancel_http_request();
    quelno::network_core::http_client_state http_client_state() const noexcept { return m_http.state(); }


    // ---- BitTorrent: session and alerts, download, resume data, seeding
    bool start_libtorrent_session(bool enable_polling);
    void stop_libtorrent_downloading();
    void enable_libtorrent_polling();
    void disable_libtorrent_polling();
    void activate_libtorrent_poll_timer();
    void poll_libtorrent_alerts(const boost::system::error_code& error);
    void on_torrent_loaded(const boost::system::error_code& error, unsigned short status);
    void on_torrent_loading_error(const boost::system::error_code& error, unsigned short status);
    bool validate_torrent(const libtorrent::torrent_info& info, const std::string& name, bool quiet);
    void add_download_torrent(const std::shared_ptr<libtorrent::torrent_info>& info, std::vector<char>* resume_data);
    void on_libtorrent_alert(const libtorrent::state_changed_alert& alert);
    // The statistics alert is the per-second report of a torrent; libtorrent 2.0 marks its type deprecated.
    void on_libtorrent_stats_alert(const libtorrent::alert& alert);
    void on_libtorrent_file_error_alert(const libtorrent::alert& alert);
    void on_torrent_downloaded();
    void on_libtorrent_alert(const libtorrent::save_resume_data_alert& alert);
    void on_libtorrent_alert(const libtorrent::save_resume_data_failed_alert& alert);
    void saving_torrent_resume_data_epilogue();
    // Every 30 s, and whenever another 5 % has arrived, while downloading: a
    // kill or a power loss then costs at most that much.
    void save_resume_data_periodically(std::uint64_t bytes_done);
    void request_resume_data();
    // A logout, a shutdown or a kill: the same as the launcher's abort.
    void on_termination_signal(int signal_number);
    bool try_to_resume_saved_torrent();
    // Deletes the .torrent and resume files saved beside a package.
    static void remove_saved_torrent(const std::string& package_path);
    bool load_resume_data(const std::string& path, std::vector<char>& data);
    void seed_torrent(const std::shared_ptr<libtorrent::torrent_info>& info, std::vector<char>* resume_data,
                      const std::string& save_path);
    void seeding_debug_tick(const boost::system::error_code& error);
    std::string torrent_folder() const { return m_downloads_folder + "/torrent"; }

    libtorrent::torrent_handle m_download_torrent;
    std::vector<char> m_torrent_file_data;
    std::uint64_t m_torrent_total = 0;
    std::chrono::steady_clock::time_point m_torrent_started;
    std::uint32_t m_stats_interval_sum = 0;
    // Counts the sessions started, so that an alert poll knows whether its session is still the one.
    std::uint32_t m_session_serial = 0;
    // A session forgotten by release_libtorrent_session ends behind this without blocking the loop.
    std::unique_ptr<libtorrent::session_proxy> m_released_session;

    // ---- command-line fields
    update_action m_action = action_none;
    std::string m_pipe_name;
    std::string m_version;
    download_type m_download_type = download_type_http;
    std::string m_package_path;
    std::string m_app_folder;
    std::string m_downloads_folder;
    std::string m_start_menu_folder;
    std::string m_desktop_folder;
    std::string m_user_documents_folder;
    std::string m_uninstaller_path;
    std::string m_user_name;
    std::string m_temporary_folder;
    std::string m_server_address;
    std::string m_server_service = "http";
    std::uint16_t m_port = 0;
    std::uint32_t m_upload_limit = 0;
    bool m_seeding_reports = false;
    std::array<std::string, 4> m_shortcut_paths;
    bool m_pipe_disabled = false;
    bool options_valid = false;
    // Why the command line was refused, logged once logging is up.
    std::string m_option_problems;

    // ---- run state
    std::string m_response_text;
    std::string m_downloaded_path;
    download_content m_download_content = content_none;
    updater_state m_state = state_starting;
    updater_state m_target_state = state_none;
    bool m_report_states = true;
    bool m_progress_reports_on = false;
    bool m_polling_on = false;
    bool m_seeding = false;
    // An abort while seeding came during a download: the process ends once
    // the download's resume data is saved.
    bool m_exit_after_resume_save = false;
    // Resume data asked of libtorrent and not yet come back.
    unsigned m_resume_saves_pending = 0;
    // When the download's resume data was last asked for, and how much of the
    // download was there then: the periodic save's measures.
    std::chrono::steady_clock::time_point m_last_resume_save{};
    std::uint64_t m_bytes_at_last_resume_save = 0;
    std::uint32_t answer = 0;
    open_question m_question;
    std::atomic<std::uint32_t> m_install_cancel{0};
    // {tmp} of the install and uninstall scripts: a folder of this run's own
    // inside the temporary folder given, which others may share.
    quelno::platform::run_folder m_run_folder;
    std::unique_ptr<libtorrent::session> m_torrent_session;

    struct progress_values {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint64_t rate = 0;
        std::uint64_t estimated_time = 0;
    } m_progress;
    speed_samples m_speed_samples;
    disk_space_record m_disk_space;
    std::chrono::steady_clock::time_point m_start_clock = std::chrono::steady_clock::now();

    // ---- the loop and what runs on it (declared in construction order; destroyed in reverse)
    boost::asio::io_context m_io;
    quelno::win_utils::pipe_client m_pipe;
    quelno::network_core::http_client m_http;
    quelno::platform::async_file m_download_file;
    bool m_resume_saved = false;
    // The direct download was stopped because the disk cannot hold what is left of it.
    bool m_direct_disk_short = false;
    // The server refused a range past its end: the next start truncates the file.
    bool m_start_over = false;
    std::chrono::steady_clock::time_point m_download_started;
    updater_timer m_version_timer;
    updater_timer m_download_progress_timer;
    updater_timer m_direct_retry_timer;
    // The wait for another updater process to end before a torrent download.
    updater_timer m_other_updater_timer;
    updater_timer m_torrent_poll_timer;
    updater_timer m_seeding_report_timer;
    std::thread m_install_thread;
    // Keeps the loop running while the install thread may still post to it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_install_work;
    bool m_installing = false;
    // Without a launcher a failed installation restarts an update once, no more.
    bool m_restarted_locally = false;
    install_progress m_install_progress;
    std::chrono::steady_clock::time_point m_install_started;
    std::chrono::steady_clock::time_point m_last_install_message;
    // Last, so that it stops first: no signal reaches the loop while it goes.
    quelno::platform::termination_watch m_termination_watch;

private:
    std::vector<std::string> m_arguments;
    void finish_stop(bool restart);
    // Milliseconds since the installation started.
    std::uint64_t install_clock() const;
    void stop_by_http_client_state(bool restart);
    void stop_by_timer(updater_timer& timer, bool restart);
    bool send_packet(quelno::win_utils::pipe_packet& packet);
    bool send_empty_message(std::uint8_t id);
    // The full-disk question of a torrent download, asked and answered: yes starts
    // the torrent download again, no fails the run.
    void ask_torrent_disk_full_question();
    void on_torrent_disk_full_answer(bool yes);
    void open_worker_question(question_kind kind, const std::shared_ptr<answer_promise>& reply);
    // A stop that met an open question: recorded, or the worker's question answered no.
    bool stop_waits_for_answer(bool restart);
    bool prompt_locally(const local_prompt& prompt);
    std::string disk_space_volume() const;
    std::string disk_space_prompt_text() const;
};

// True while more than one process of the updater's executable runs.
bool two_updaters_running();

}  // namespace brennamor_updater
