#pragma once
// The one object of the process: it owns the I/O loop, the run's state and the
// parts that do the work (the launcher link, the direct download, the torrent
// download with seeding, the install job), and gives the parts what they may
// reach of each other through part_context. The state machine (start, stop,
// restart and the steps between the parts) and the version check are its own.

#include <string>

#include <boost/asio/io_context.hpp>

#include "quelno/network_core/http_client.h"
#include "quelno/platform/termination_signals.h"
#include "updater/command_line.h"
#include "updater/direct_download.h"
#include "updater/install_job.h"
#include "updater/launcher_link.h"
#include "updater/part_context.h"
#include "updater/timer.h"
#include "updater/torrent_download.h"
#include "updater/types.h"

namespace brennamor_updater {

class updater final : private part_context, private link_events {
public:
    // Reads the command line (argv as the process got it).
    updater(int argc, const char* const* argv);
    ~updater();
    updater(const updater&) = delete;
    updater& operator=(const updater&) = delete;

    // ---- process entry
    int execute();
    void start();
    // The command line, with the settings the launcher has changed since.
    command_line& options() override { return m_options; }

    // ---- state machine
    updater_state state() const override { return m_state; }
    updater_state target_state() const override { return m_target_state; }
    void set_state(updater_state state) override;
    void set_target_state(updater_state state) override { m_target_state = state; }
    // Takes the run up in the given state without telling the launcher, as if
    // it had got there: the start of a test of what follows.
    void assume_state(updater_state state) noexcept { m_state = state; }
    void start_update();
    void abort() override;
    void restart_downloading() override;
    void abort_or_restart_downloading(bool restart);
    void end_restart_downloading() override;
    void end_aborting() override;
    void end_stopped_installation() override;
    // A request cancelled by a stop has ended: restart or abort, as the stop asked.
    void end_cancelled_request() override;
    void on_downloading_complete() override;
    // Starts the action again: an update deletes its package for a fresh
    // download; the install action installs the package it was given again.
    void restart_installation() override;
    void start_install(bool start_seeding_too);
    int error_code();
    // A logout, a shutdown or a kill: the same as the launcher's abort.
    void on_termination_signal(int signal_number);

    // ---- version check
    void send_version_request();
    void on_version_response(const boost::system::error_code& error, unsigned short status);
    void on_version_request_error(const boost::system::error_code& error, unsigned short status);
    void on_version_request_retry_timer_elapsed(const boost::system::error_code& error);

    // ---- the other actions
    void uninstall() { m_install.uninstall(); }
    bool copy();
    bool create_shortcut();

    // ---- the parts, and what they share
    boost::asio::io_context& io() override { return m_io; }
    launcher_link& link() override { return m_link; }
    direct_download& direct() noexcept { return m_direct; }
    torrent_download& torrent() noexcept { return m_torrent; }
    install_job& installation() noexcept { return m_install; }
    download_result& download() override { return m_download; }
    quelno::network_core::http_client& http() override { return m_http; }
    quelno::network_core::http_client_state http_client_state() const noexcept { return m_http.state(); }
    updater_timer& version_timer() noexcept { return m_version_timer; }
    updater_timer& retry_timer() override { return m_retry_timer; }

private:
    // ---- part_context
    bool torrent_session_active() const override { return m_torrent.session_active(); }

    // ---- link_events
    void finish_stop(bool restart) override;
    void switch_download_type(std::uint8_t type) override { m_torrent.switch_download_type(type); }
    void change_upload_speed_limit(std::uint32_t limit) override { m_torrent.change_upload_speed_limit(limit); }
    void change_port_number(std::uint16_t port) override { m_torrent.change_port_number(port); }
    void switch_seeding_reports(bool on) override;
    void cancel_installation() override { m_install.cancel(); }
    bool installation_cancelled() const override { return m_install.cancelled(); }

    void stop_by_http_client_state(bool restart);
    void stop_by_timer(updater_timer& timer, bool restart);

    // Declared in construction order; destroyed in reverse.
    command_line m_options;
    updater_state m_state = state_starting;
    updater_state m_target_state = state_none;
    // An abort while seeding came during a download or an installation: the
    // process ends once the resume data is saved or the installation has stopped.
    bool m_end_as_seeding_abort = false;
    download_result m_download;
    boost::asio::io_context m_io;
    quelno::network_core::http_client m_http;
    updater_timer m_version_timer;
    updater_timer m_retry_timer;
    launcher_link m_link;
    direct_download m_direct;
    torrent_download m_torrent;
    install_job m_install;
    // Last, so that it stops first: no signal reaches the loop while it goes.
    quelno::platform::termination_watch m_termination_watch;
};

}  // namespace brennamor_updater
