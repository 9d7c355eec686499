// Seeding the packages of the torrent folder, alone (the seed action) or beside
// an update, and the launcher's controls over it: upload limit, listen port,
// download type and the once-a-second seeding report.

#include <climits>
#include <cstdint>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include "quelno/platform/errors.h"
#include "quelno/platform/files.h"
#include "quelno/platform/folder_listing.h"
#include "updater/ascii.h"
#include "updater/log.h"
#include "updater/torrent_files.h"
#include "updater/launcher_link.h"
#include "updater/part_context.h"
#include "updater/resume_suffix.h"
#include "updater/torrent_download.h"

namespace brennamor_updater {

namespace {

constexpr auto seeding_report_interval = std::chrono::milliseconds(1000);
constexpr const char seeded_suffix[] = ".bpk.torrent";

std::shared_ptr<libtorrent::torrent_info> load_torrent_file(const std::string& path) {
    std::vector<char> bytes;
    std::uint64_t size = 0;
    if (read_bounded_file(path, 1, max_torrent_file_size, bytes, size) != bounded_read::ok)
        return nullptr;
    libtorrent::error_code error;
    return parse_torrent(bytes, error);
}

}  // namespace

void torrent_download::run_seeding() {
    UPDATER_LOG_INFO("run seeding");
    m_context.link().set_report_states(false);
    start_seeding();
    change_upload_speed_limit(m_context.options().upload_limit);
    m_context.set_state(state_seeding);
    if (m_context.options().seeding_reports) {
        UPDATER_LOG_INFO("seeding debug enabled");
        start_seeding_debug_timer();
    }
}

void torrent_download::start_seeding() {
    UPDATER_LOG_INFO("start seeding");
    if (!m_session) {
        UPDATER_LOG_INFO("libtorrent session is not active");
        start_libtorrent_session(false);
    }
    m_seeding = true;
    const std::string folder = torrent_folder();
    if (quelno::platform::query_path(folder) != quelno::platform::path_kind::directory) {
        UPDATER_LOG_INFO("torrent folder not exists");
        return;
    }
    // Held while seeding, so that an update of this game waits for it; an
    // updater of this game that holds it already (a download under way) is
    // seeded beside, as before.
    take_downloads_lock();
    // A listing cut short by an error still seeds what it found.
    std::vector<quelno::platform::folder_entry> entries;
    if (!quelno::platform::list_folder(folder, entries) && entries.empty()) {
        UPDATER_LOG_INFO("invalid handle value");
        return;
    }
    int matched = 0;
    for (const quelno::platform::folder_entry& entry : entries) {
        const std::string& name = entry.name;
        if (!ends_with_ignoring_case(name, seeded_suffix))
            continue;
        ++matched;
        const std::string path = folder + "/" + name;
        // Only plain files: a link could name a .torrent anywhere.
        if (entry.kind != quelno::platform::file_kind::file)
            continue;
        const std::shared_ptr<libtorrent::torrent_info> torrent = load_torrent_file(path);
        if (!torrent || !validate_torrent(*torrent, name, true))
            continue;
        const std::string package = folder + "/" + torrent->files().file_path(libtorrent::file_index_t{0});
        if (const std::string refusal = package_place_refusal(folder, package); !refusal.empty()) {
            UPDATER_LOG_WARNING("not seeded: %s", refusal.c_str());
            continue;
        }
        std::vector<char> resume;
        const bool resumed = load_resume_data(path + resume_suffix, resume);
        const bool trust_pieces =
            resumed && pieces_believable(path + resume_suffix, resume, package, stamp_match::exact);
        if (resumed && !trust_pieces)
            UPDATER_LOG_INFO("%s is checked: its resume data was not written for it as it is now", package.c_str());
        seed_torrent(torrent, resumed ? &resume : nullptr, folder, trust_pieces);
    }
    if (matched == 0)
        UPDATER_LOG_INFO("invalid handle value");
}

void torrent_download::seed_torrent(const std::shared_ptr<libtorrent::torrent_info>& info, std::vector<char>* resume_data,
                           const std::string& save_path, bool trust_pieces) {
    UPDATER_LOG_INFO("seed torrent");
    libtorrent::add_torrent_params params = torrent_params(info, resume_data, save_path, trust_pieces);
    // Started at once, outside the queue, and never fetching more than it gives.
    params.flags = libtorrent::torrent_flags::share_mode;
    libtorrent::error_code error;
    m_session->add_torrent(std::move(params), error);
    if (error)
        UPDATER_LOG_INFO("seed torrent not added: %d (%s)", error.value(), error.message().c_str());
}

void torrent_download::change_upload_speed_limit(std::uint32_t limit) {
    UPDATER_LOG_INFO("change upload speed limit to %u", limit);
    m_context.options().upload_limit = upload_limit_of(limit);
    if (!m_session)
        return;
    libtorrent::settings_pack pack;
    pack.set_int(libtorrent::settings_pack::upload_rate_limit, static_cast<int>(m_context.options().upload_limit));
    pack.set_int(libtorrent::settings_pack::connections_limit, 16);
    pack.set_bool(libtorrent::settings_pack::dont_count_slow_torrents, false);
    m_session->apply_settings(std::move(pack));
}

void torrent_download::change_port_number(std::uint16_t port) {
    UPDATER_LOG_INFO("change port number, %u", static_cast<unsigned>(port));
    if (port == m_context.options().port)
        return;
    m_context.options().port = port;
    if (m_context.state() == state_saving_resume_data) {
        // Stopping the session now would lose the save that is under way, and with
        // it the step waiting for it; the next session listens on the new port.
        UPDATER_LOG_INFO("the new port applies once the resume data is saved");
        return;
    }
    if (m_session && m_context.state() == state_downloading && m_download_torrent.is_valid()) {
        // A restart saves the resume data before it ends the session: the download
        // goes on from where it was instead of checking all it holds again.
        m_context.restart_downloading();
        return;
    }
    const bool was_seeding = m_seeding;
    if (m_session) {
        UPDATER_LOG_INFO("libtorrent session is active");
        stop_libtorrent_downloading();
    }
    m_context.restart_downloading();
    // A restart brings a download's session back, but not a seeding session while
    // nothing downloads: seeding goes on, on the new port.
    const bool idle = m_context.state() == state_seeding || m_context.state() == state_latest_version ||
                      m_context.state() == state_server_maintenance || m_context.state() == state_installing;
    if (was_seeding && idle && !m_session) {
        start_seeding();
        if (m_context.options().action == action_seed)
            change_upload_speed_limit(m_context.options().upload_limit);
    }
}

void torrent_download::switch_download_type(std::uint8_t type) {
    UPDATER_LOG_INFO("switch_download_type, %u", static_cast<unsigned>(type));
    if (type != download_type_torrent && type != download_type_http) {
        UPDATER_LOG_WARNING("unknown download type %u ignored", static_cast<unsigned>(type));
        return;
    }
    if (type == m_context.options().download) {
        UPDATER_LOG_INFO("download type == target download type");
        return;
    }
    m_context.options().download = static_cast<download_type>(type);
    UPDATER_LOG_INFO("state = %u", static_cast<unsigned>(m_context.state()));
    const bool to_http = m_context.options().download == download_type_http;
    switch (m_context.state()) {
    case state_checking_version:
        if (to_http)
            m_context.link().set_progress_reports(false);
        break;
    case state_checking_files:
        if (to_http)
            m_context.link().set_progress_reports(false);
        m_context.restart_downloading();
        break;
    case state_latest_version:
    case state_installing:
        if (!to_http && !m_seeding)
            start_seeding();
        else if (to_http && m_seeding)
            stop_libtorrent_session();
        break;
    default:
        m_context.restart_downloading();
        break;
    }
}

void torrent_download::start_seeding_debug_timer() {
    UPDATER_LOG_INFO("start seeding debug timer");
    m_seeding_report_timer.cancel();
    if (!m_context.options().seeding_reports)
        return;
    UPDATER_LOG_INFO("seeding debug enabled");
    m_seeding_report_timer.arm(seeding_report_interval,
                               [this](const boost::system::error_code& ec) { seeding_debug_tick(ec); });
}

void torrent_download::seeding_debug_tick(const boost::system::error_code& error) {
    UPDATER_LOG_INFO("seeding debug tick");
    if (quelno::platform::is_operation_aborted(error)) {
        UPDATER_LOG_INFO("operation aborted");
        return;
    }
    if (m_session) {
        std::uint64_t upload_rate = 0;
        std::uint32_t unchoked = 0;
        std::vector<libtorrent::peer_info> peers;
        for (const libtorrent::torrent_handle& handle : m_session->get_torrents()) {
            const libtorrent::torrent_status status = handle.status({});
            upload_rate += static_cast<std::uint64_t>(status.upload_payload_rate);
            // libtorrent leaves the status's upload count at 0: the peers we
            // upload to are those we do not choke that want our pieces.
            handle.get_peer_info(peers);
            for (const libtorrent::peer_info& peer : peers)
                if (!(peer.flags & libtorrent::peer_info::choked) && (peer.flags & libtorrent::peer_info::remote_interested))
                    ++unchoked;
        }
        m_context.link().send_seeding_info_message(static_cast<std::uint32_t>(upload_rate > UINT32_MAX ? UINT32_MAX : upload_rate),
                                                  m_context.options().upload_limit, unchoked);
    }
    start_seeding_debug_timer();
}

}  // namespace brennamor_updater
