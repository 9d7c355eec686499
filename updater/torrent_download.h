#pragma once
// The BitTorrent side of the updater: the one libtorrent session and the
// polling of its alerts, the download of the update (its .torrent fetched over
// HTTP, its resume data saved beside the package), and the seeding of the
// packages in downloads/torrent with the launcher's controls over it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "quelno/platform/folder_lock.h"
#include "updater/timer.h"
#include "updater/types.h"
#include "updater/web_seed_gate.h"

namespace brennamor_updater {

class part_context;

class torrent_download {
public:
    explicit torrent_download(part_context& context);
    ~torrent_download();
    torrent_download(const torrent_download&) = delete;
    torrent_download& operator=(const torrent_download&) = delete;

    // ---- the download
    // Resumes a saved download of the version answer's .torrent, or fetches it.
    void start_torrent_loading();
    // The package of that name, its .torrent and its resume data say it is whole.
    bool torrent_download_complete(const std::string& name);
    // Deletes the .torrent and resume files saved beside a package.
    static void remove_saved_torrent(const std::string& package_path);
    // Saves the download's resume data; the state machine goes on to target
    // once it is written. False when there is no download to save.
    bool async_save_torrent_resume_data(updater_state target);
    // Nothing more is written while the resume data is made.
    void pause_libtorrent_session();
    // The wait for another updater process to end before a download starts.
    void cancel_other_updater_wait() { m_other_updater_timer.cancel(); }

    // ---- the session
    bool session_active() const noexcept { return static_cast<bool>(m_session); }
    // Ends the session and waits for its threads.
    void stop_libtorrent_session();
    // Ends the session without waiting: it winds down on its own threads.
    void release_libtorrent_session();
    // No more alerts, no more polling, the session keeps running (it seeds).
    void quiet_libtorrent_session();
    void disable_libtorrent_polling();
    // The next poll is not run; polling stays on for a session that goes on.
    void cancel_alert_poll() { m_poll_timer.cancel(); }

    // ---- seeding and the launcher's controls
    bool seeding() const noexcept { return m_seeding; }
    // Takes the run up as seeding, with no session yet: the start of a test of a stop.
    void assume_seeding() noexcept { m_seeding = true; }
    // The seed action: the packages of the torrent folder, and nothing else.
    void run_seeding();
    void start_seeding();
    void change_upload_speed_limit(std::uint32_t limit);
    void change_port_number(std::uint16_t port);
    void switch_download_type(std::uint8_t type);
    void start_seeding_debug_timer();
    void stop_seeding_reports() { m_seeding_report_timer.cancel(); }

private:
    std::string torrent_folder() const;
    // False while another updater of this game holds its downloads folder.
    bool take_downloads_lock();
    bool start_libtorrent_session(bool enable_polling);
    void stop_libtorrent_downloading();
    void enable_libtorrent_polling();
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
    // Once a second while downloading: leaves the web seeds out or asks them again.
    void steer_web_seed();
    void on_torrent_downloaded();
    void on_libtorrent_alert(const libtorrent::save_resume_data_alert& alert);
    void on_libtorrent_alert(const libtorrent::save_resume_data_failed_alert& alert);
    void saving_torrent_resume_data_epilogue();
    // Every 30 s, and whenever another 5 % has arrived, while downloading: a
    // kill or a power loss then costs at most that much.
    void save_resume_data_periodically(std::uint64_t bytes_done);
    void request_resume_data();
    bool try_to_resume_saved_torrent();
    bool load_resume_data(const std::string& path, std::vector<char>& data);
    void seed_torrent(const std::shared_ptr<libtorrent::torrent_info>& info, std::vector<char>* resume_data,
                      const std::string& save_path, bool trust_pieces);
    void seeding_debug_tick(const boost::system::error_code& error);
    // The full-disk question of a torrent download, asked and answered: yes starts
    // the torrent download again, no fails the run.
    void ask_torrent_disk_full_question();
    void on_torrent_disk_full_answer(bool yes);

    part_context& m_context;
    std::unique_ptr<libtorrent::session> m_session;
    // A session forgotten by release_libtorrent_session ends behind this without blocking the loop.
    std::unique_ptr<libtorrent::session_proxy> m_released_session;
    // Counts the sessions started, so that an alert poll knows whether its session is still the one.
    std::uint32_t m_session_serial = 0;
    bool m_polling_on = false;
    bool m_seeding = false;
    libtorrent::torrent_handle m_download_torrent;
    std::vector<char> m_torrent_file_data;
    std::uint64_t m_torrent_total = 0;
    std::chrono::steady_clock::time_point m_torrent_started;
    std::uint32_t m_stats_interval_sum = 0;
    web_seed_gate m_web_seed_gate;
    // The web seeds removed from the download while peers carry it, to be added back.
    std::vector<std::string> m_left_out_web_seeds;
    // Resume data asked of libtorrent and not yet come back.
    unsigned m_resume_saves_pending = 0;
    // When the download's resume data was last asked for, and how much of the
    // download was there then: the periodic save's measures.
    std::chrono::steady_clock::time_point m_last_resume_save{};
    std::uint64_t m_bytes_at_last_resume_save = 0;
    // The wait for another updater process to end before a torrent download.
    updater_timer m_other_updater_timer;
    quelno::platform::folder_lock m_downloads_lock;
    updater_timer m_poll_timer;
    updater_timer m_seeding_report_timer;
};

}  // namespace brennamor_updater
