// The one libtorrent session of the process: its settings, its start on the
// configured port, its stop, and the 100 ms polling of its alerts on the loop.

#include <cstdlib>
#include <cstring>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "quelno/platform/errors.h"
#include "updater/log.h"
#include "updater/torrent_session_settings.h"
#include "updater/launcher_link.h"
#include "updater/part_context.h"
#include "updater/resume_suffix.h"
#include "updater/torrent_download.h"

namespace brennamor_updater {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(100);
constexpr auto listen_retry_interval = std::chrono::milliseconds(200);
constexpr int listen_retries = 10;

}  // namespace

bool offline_test_mode() {
    const char* value = std::getenv("BRENNAMOR_UPDATER_OFFLINE_TEST");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

libtorrent::settings_pack download_settings() {
    libtorrent::settings_pack pack;
    pack.set_int(libtorrent::settings_pack::stop_tracker_timeout, 1);
    pack.set_int(libtorrent::settings_pack::connections_limit, 64);
    pack.set_bool(libtorrent::settings_pack::dont_count_slow_torrents, false);
    // The blocks of a web-seed request are the server's until they arrive. At a
    // busy server's rate a 16 MiB request (libtorrent's default) keeps a quarter
    // of a 64 MiB package from the peers for many seconds, while the other
    // updaters ask the server for the same pieces. 1 MiB is the least libtorrent
    // 2.0 asks a keep-alive server for (one piece when pieces are larger), so a
    // piece's size would mean the same. bench/swarm/run.sh, 16 updaters, 64 MiB,
    // server capped at 16 MiB/s, 7 runs before and 10 after: the server's share of
    // all bytes fell from 32.7-45.2 % to 17.7-19.3 %, the time until all had finished
    // from 20.7-30.1 s to 12.6-18.7 s (most near 13 s).
    pack.set_int(libtorrent::settings_pack::urlseed_max_request_bytes, 1024 * 1024);
    // A connection keeps this many seconds of its rate requested (3 by default).
    // For the web seed those are more pieces held back for the server; a second
    // of requests still spans many round trips to a peer. Same bench, four runs
    // each, alternated: server share 15.4-16.4 % instead of 17.7-18.8 %, the time
    // the same.
    pack.set_int(libtorrent::settings_pack::request_queue_time, 1);
    // Connections we make go over TCP. libtorrent otherwise tries uTP first and
    // turns to TCP only when the uTP handshake has gone unanswered twice (3 s,
    // then 1.5 s): every peer that takes TCP only (aria2c, many seed boxes) cost
    // 4.5 s before its first byte. Nothing that a player's peers can do is lost:
    // clients that speak uTP listen on TCP as well, and they still reach us over
    // uTP (incoming uTP stays on), with its delay-based pacing on their uploads
    // to us. TCP is also what the direct download and the web seed use on the
    // player's line. A shorter uTP handshake timeout would fall back sooner, but
    // would also cost far or lossy peers their uTP, and a uTP connection on
    // loopback crawls (4 MB/s where TCP moves 180 MB/s here).
    pack.set_bool(libtorrent::settings_pack::enable_outgoing_utp, false);
    // The session's internal tick, 500 ms by default: peers the tracker names
    // are connected to on the next tick, so a shorter one brings the first
    // byte sooner (0.49 s to 0.08 s from a loopback seeder). Only the rate
    // quotas and the tick's own bookkeeping run this often; the once-a-second
    // work stays once a second.
    pack.set_int(libtorrent::settings_pack::tick_interval, 100);
    return pack;
}

libtorrent::settings_pack session_settings(std::uint16_t port, bool offline) {
    libtorrent::settings_pack pack = download_settings();
    pack.set_str(libtorrent::settings_pack::peer_fingerprint, libtorrent::generate_fingerprint("LT", 0, 16, 0, 0));
    const std::string port_text = std::to_string(port);
    // A taken port must show as a failed listen, the launcher is told so: no
    // silent move to the next port up or to one the system picks.
    pack.set_int(libtorrent::settings_pack::max_retry_port_bind, 0);
    pack.set_bool(libtorrent::settings_pack::listen_system_port_fallback, false);
    if (offline) {
        // Tests and the demo must reach nothing but loopback, and every peer there
        // shares one address: without several connections per address libtorrent
        // bans 127.0.0.1 once it has met itself through the tracker.
        pack.set_bool(libtorrent::settings_pack::enable_dht, false);
        pack.set_bool(libtorrent::settings_pack::enable_lsd, false);
        pack.set_bool(libtorrent::settings_pack::enable_upnp, false);
        pack.set_bool(libtorrent::settings_pack::enable_natpmp, false);
        pack.set_str(libtorrent::settings_pack::dht_bootstrap_nodes, "");
        pack.set_str(libtorrent::settings_pack::listen_interfaces, "127.0.0.1:" + port_text);
        pack.set_str(libtorrent::settings_pack::outgoing_interfaces, "127.0.0.1");
        pack.set_bool(libtorrent::settings_pack::allow_multiple_connections_per_ip, true);
    } else {
        pack.set_str(libtorrent::settings_pack::listen_interfaces, "0.0.0.0:" + port_text + ",[::]:" + port_text);
    }
    return pack;
}

void set_libtorrent_alert_mask(libtorrent::session& session, libtorrent::alert_category_t mask) {
    libtorrent::settings_pack pack;
    pack.set_int(libtorrent::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(mask)));
    session.apply_settings(std::move(pack));
}

bool torrent_download::start_libtorrent_session(bool enable_polling) {
    UPDATER_LOG_INFO("start libtorrent session");
    if (m_session) {
        // Seeding already runs on the configured port: one session serves both.
        m_session->apply_settings(download_settings());
    } else {
        libtorrent::session_params params(session_settings(m_context.options().port, offline_test_mode()));
        m_session = std::make_unique<libtorrent::session>(std::move(params));
        ++m_session_serial;
        for (int retry = 0; m_context.options().port != 0 && retry < listen_retries && m_session->listen_port() != m_context.options().port;
             ++retry) {
            std::this_thread::sleep_for(listen_retry_interval);
            m_session->reopen_network_sockets();
        }
    }
    if (enable_polling)
        enable_libtorrent_polling();
    return true;
}

void torrent_download::stop_libtorrent_session() {
    UPDATER_LOG_INFO("stop libtorrent session");
    if (m_polling_on)
        disable_libtorrent_polling();
    m_seeding = false;
    m_download_torrent = libtorrent::torrent_handle();
    m_resume_saves_pending = 0;
    // The destructor stops the session and waits for its threads.
    m_session.reset();
}

void torrent_download::release_libtorrent_session() {
    UPDATER_LOG_INFO("release libtorrent session");
    if (m_polling_on)
        disable_libtorrent_polling();
    m_seeding = false;
    m_download_torrent = libtorrent::torrent_handle();
    m_resume_saves_pending = 0;
    if (!m_session)
        return;
    // The session winds down on its own threads; only the proxy's end, at the
    // updater's end or at the next release, waits for them.
    m_released_session = std::make_unique<libtorrent::session_proxy>(m_session->abort());
    m_session.reset();
}

void torrent_download::stop_libtorrent_downloading() {
    UPDATER_LOG_INFO("stop libtorrent downloading");
    m_context.link().set_progress_reports(false);
    stop_libtorrent_session();
}

void torrent_download::pause_libtorrent_session() {
    // Nothing more is written while the resume data is made, so it describes the disk.
    if (m_download_torrent.is_valid())
        m_download_torrent.pause();
}

void torrent_download::quiet_libtorrent_session() {
    if (m_polling_on)
        disable_libtorrent_polling();
    if (m_session)
        set_libtorrent_alert_mask(*m_session, {});
}

void torrent_download::enable_libtorrent_polling() {
    m_polling_on = true;
    activate_libtorrent_poll_timer();
}

void torrent_download::disable_libtorrent_polling() {
    m_polling_on = false;
    m_poll_timer.cancel();
}

void torrent_download::activate_libtorrent_poll_timer() {
    m_poll_timer.arm(poll_interval, [this](const boost::system::error_code& ec) { poll_libtorrent_alerts(ec); });
}

void torrent_download::poll_libtorrent_alerts(const boost::system::error_code& error) {
    if (quelno::platform::is_operation_aborted(error) || !m_session || !m_polling_on)
        return;
    std::vector<libtorrent::alert*> alerts;
    m_session->pop_alerts(&alerts);
    const std::uint32_t serial = m_session_serial;
    for (libtorrent::alert* alert : alerts) {
        if (const auto* state = libtorrent::alert_cast<libtorrent::state_changed_alert>(alert))
            on_libtorrent_alert(*state);
        else if (const auto* saved = libtorrent::alert_cast<libtorrent::save_resume_data_alert>(alert))
            on_libtorrent_alert(*saved);
        else if (const auto* failed = libtorrent::alert_cast<libtorrent::save_resume_data_failed_alert>(alert))
            on_libtorrent_alert(*failed);
        else if (alert->type() == libtorrent::file_error_alert::alert_type)
            on_libtorrent_file_error_alert(*alert);
        else if (alert->type() == stats_alert_type)
            on_libtorrent_stats_alert(*alert);
        // A handler that stopped polling may also have ended the session that owns
        // the remaining alerts, and even started another one (a question answered
        // yes starts the download again): touch none of them.
        if (!m_polling_on || !m_session || m_session_serial != serial)
            return;
    }
    activate_libtorrent_poll_timer();
}

}  // namespace brennamor_updater
