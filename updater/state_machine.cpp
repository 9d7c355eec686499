// The updater's states, and how a run is stopped or restarted from each of them.

#include <boost/asio/post.hpp>
#include <libtorrent/session.hpp>

#include "quelno/debug/fatal.h"
#include "quelno/platform/files.h"
#include "updater/log.h"
#include "updater/updater.h"

namespace brennamor_updater {

void updater::set_state(updater_state state) {
    if (state == m_state)
        return;
    m_state = state;
    if (m_link.report_states() && m_link.connected())
        m_link.send_state_message();
}

void updater::start_update() {
    UPDATER_LOG_INFO("start update");
    send_version_request();
}

void updater::abort() {
    UPDATER_LOG_INFO("abort");
    const bool was_seeding = m_torrent.seeding();
    abort_or_restart_downloading(false);
    m_version_timer.cancel();
    m_direct.cancel_progress_timer();
    m_retry_timer.cancel();
    m_torrent.stop_seeding_reports();
    if (m_state == state_saving_resume_data) {
        // A download's resume data is saved before anything ends (its alert
        // comes through the polling): the abort ends once it is written, as
        // an abort while seeding when seeding was on.
        UPDATER_LOG_INFO("the abort ends once the resume data is saved");
        m_end_as_seeding_abort = m_end_as_seeding_abort || was_seeding;
        return;
    }
    if (was_seeding && m_state == state_installing && m_install.running()) {
        // The package seeds beside its installation, which was asked to stop
        // above: it rolls back at its next step (or finishes a commit under
        // way) before the process ends as an abort while seeding does.
        UPDATER_LOG_INFO("the abort ends once the installation has stopped");
        m_end_as_seeding_abort = true;
        m_install.cancel();
        return;
    }
    m_torrent.cancel_alert_poll();
    if (was_seeding) {
        // Seeding has nothing to save: the process ends at once, its
        // temporary folder removed first (the exit runs no destructors).
        UPDATER_LOG_INFO("is seeding");
        m_install.remove_run_folder();
        quelno::debug::fatal("%s", "");
    }
}

void updater::on_termination_signal(int signal_number) {
    UPDATER_LOG_INFO("termination signal %d: abort", signal_number);
    abort();
}

void updater::restart_downloading() {
    UPDATER_LOG_INFO("restart downloading");
    abort_or_restart_downloading(true);
}

void updater::finish_stop(bool restart) {
    if (restart)
        end_restart_downloading();
    else
        end_aborting();
}

void updater::stop_by_http_client_state(bool restart) {
    using client_state = quelno::network_core::http_client_state;
    switch (m_http.state()) {
    case client_state::in_progress:
        UPDATER_LOG_INFO("http client state = in progress");
        // The request's completion handler restarts or aborts once it has ended.
        m_target_state = restart ? state_downloading : state_aborted;
        m_http.cancel();
        break;
    case client_state::canceling:
        UPDATER_LOG_INFO("http client state = canceling");
        if (!restart)
            m_target_state = state_aborted;
        // A cancellation of the client's own (a time-out) ends as a time-out and
        // would be retried; ours makes it end as the stop it now is.
        m_http.cancel();
        break;
    case client_state::idle:
        finish_stop(restart);
        break;
    }
}

void updater::stop_by_timer(updater_timer& timer, bool restart) {
    if (timer.cancel() != updater_timer::cancel_result::expiry_queued) {
        finish_stop(restart);
        return;
    }
    // The expiry's handler runs next and moves the state on; the stop follows it.
    UPDATER_LOG_INFO("retry later");
    boost::asio::post(m_io, [this, restart] { abort_or_restart_downloading(restart); });
}

void updater::abort_or_restart_downloading(bool restart) {
    UPDATER_LOG_INFO("abort or restart downloading");
    if (restart)
        UPDATER_LOG_INFO("restart downloading");
    UPDATER_LOG_INFO("state = %u", static_cast<unsigned>(m_state));
    // A torrent download waiting for another updater to end is not started.
    m_torrent.cancel_other_updater_wait();
    if (m_link.stop_waits_for_answer(restart))
        return;

    switch (m_state) {
    case state_checking_version:
    case state_loading_torrent:
        stop_by_http_client_state(restart);
        break;
    case state_version_check_error:
        stop_by_timer(m_version_timer, restart);
        break;
    case state_checking_files:
        finish_stop(restart);
        break;
    case state_downloading:
        if (m_torrent.session_active()) {
            UPDATER_LOG_INFO("libtorrent session is active");
            m_torrent.pause_libtorrent_session();
            m_link.set_progress_reports(false);
            if (m_torrent.async_save_torrent_resume_data(restart ? state_downloading : state_aborted)) {
                UPDATER_LOG_INFO("we must wait until resume data arrived");
                return;
            }
            finish_stop(restart);
        } else {
            UPDATER_LOG_INFO("direct downloading");
            stop_by_http_client_state(restart);
        }
        break;
    case state_download_error:
    case state_not_enough_disk_space:
        stop_by_timer(m_retry_timer, restart);
        break;
    case state_saving_resume_data:
        if (!restart)
            m_target_state = state_aborted;
        break;
    case state_installing:
        // The installation ends by itself and reports; only ask it to stop.
        // Once it has ended (its restart question was open) the stop is done here.
        if (!restart) {
            m_install.cancel();
            if (!m_install.running())
                end_aborting();
        }
        break;
    case state_installed:
        m_target_state = state_aborted;
        finish_stop(restart);
        break;
    default:
        if (!restart)
            end_aborting();
        break;
    }
}

void updater::end_cancelled_request() {
    UPDATER_LOG_INFO("target state = %u", static_cast<unsigned>(m_target_state));
    if (m_target_state == state_downloading)
        restart_downloading();
    else
        abort();
}

void updater::end_restart_downloading() {
    UPDATER_LOG_INFO("end restart downloading");
    if (m_torrent.session_active()) {
        UPDATER_LOG_INFO("libtorrent session is active");
        m_torrent.stop_libtorrent_session();
    }
    send_version_request();
}

void updater::end_aborting() {
    UPDATER_LOG_INFO("end aborting");
    if (m_end_as_seeding_abort) {
        // The abort came while seeding: with the resume data saved or the
        // installation stopped, the process ends as such an abort does.
        UPDATER_LOG_INFO("is seeding");
        m_install.remove_run_folder();
        quelno::debug::fatal("%s", "");
    }
    if (m_torrent.session_active()) {
        UPDATER_LOG_INFO("libtorrent session is active");
        m_torrent.release_libtorrent_session();
    }
    set_state(state_aborted);
    if (m_link.connected()) {
        UPDATER_LOG_INFO("pipe is connected");
        m_link.shutdown();
    }
}

void updater::end_stopped_installation() {
    // The installation heard the stop too late to roll back: the game is
    // updated, and a run that seeds ends as the abort asked.
    if (m_end_as_seeding_abort)
        end_aborting();
}

void updater::on_downloading_complete() {
    UPDATER_LOG_INFO("on downloading complete");
    set_state(state_download_complete);
    if (m_torrent.session_active())
        m_torrent.quiet_libtorrent_session();
    if (m_download.content != content_executable) {
        m_options.package_path = m_download.downloaded_path;
        start_install(true);
        return;
    }
    std::string quoted = "\"" + m_download.downloaded_path + "\"";
    if (quoted.size() > 2048)
        quoted.resize(2048);
    m_link.send_installer_ready_message(quoted);
    set_state(state_installer_downloaded);
}

void updater::restart_installation() {
    if (m_options.action == action_install) {
        // The package was given to us, not fetched: it is never deleted.
        // Starting again installs the same package (a retry after a file
        // that was in use, say).
        set_state(state_restarting);
        start();
        return;
    }
    // The seeding started beside the installation serves the package that goes
    // now: the fresh download would otherwise be handed that torrent, complete
    // on paper and without its file, and wait for ever.
    if (m_torrent.session_active())
        m_torrent.stop_libtorrent_session();
    boost::system::error_code ec;
    if (!quelno::platform::remove_file(m_options.package_path, ec))
        UPDATER_LOG_ERROR("ERROR while removing package file!");
    // A saved pair would describe the package just deleted as complete.
    torrent_download::remove_saved_torrent(m_options.package_path);
    set_state(state_restarting);
    start();
}


void updater::start_install(bool start_seeding_too) {
    UPDATER_LOG_INFO("start install");
    if (start_seeding_too && m_options.download == download_type_torrent && !m_torrent.seeding()) {
        UPDATER_LOG_INFO("start seeding");
        m_torrent.start_seeding();
    }
    m_install.start();
}

void updater::switch_seeding_reports(bool on) {
    if (on)
        m_torrent.start_seeding_debug_timer();
    else
        m_torrent.stop_seeding_reports();
}

int updater::error_code() {
    UPDATER_LOG_ERROR("in updater::error_code, m_state=%d", static_cast<int>(m_state));
    if (m_state == state_invalid_arguments)
        return exit_invalid_arguments;
    if (m_state >= state_installer_downloaded)
        return exit_success;
    return exit_failed;
}

}  // namespace brennamor_updater
