// Actions and steps whose machinery is not part of this build yet. Each logs its
// name, says so, and ends the action as failed, so that a launcher sees a clear
// end instead of a run that hangs.

#include <boost/asio/post.hpp>
#include <libtorrent/session.hpp>

#include "updater/log.h"
#include "updater/updater.h"

namespace brennamor_updater {

namespace {
void not_built(updater& u, const char* name) {
    u.report_error("%s is not available in this build", name);
    u.set_state(state_failed);
}
}  // namespace

void updater::run_seeding() {
    UPDATER_LOG_INFO("run seeding");
    not_built(*this, "seeding");
}

bool updater::async_save_torrent_resume_data(updater_state) { return false; }

void updater::stop_libtorrent_session() { m_torrent_session.reset(); }

void updater::release_libtorrent_session() {
    m_polling_on = false;
    m_seeding = false;
    m_torrent_session.reset();
}

void updater::pause_libtorrent_session() {}

void updater::quiet_libtorrent_session() { m_polling_on = false; }

void updater::switch_download_type(std::uint8_t type) {
    UPDATER_LOG_INFO("switch download type %u", static_cast<unsigned>(type));
}

void updater::change_upload_speed_limit(std::uint32_t limit) {
    UPDATER_LOG_INFO("change upload speed limit %u", limit);
    m_upload_limit = limit;
}

void updater::change_port_number(std::uint16_t port) {
    UPDATER_LOG_INFO("change port number %u", static_cast<unsigned>(port));
    m_port = port;
}

void updater::start_seeding_debug_timer() { UPDATER_LOG_INFO("start seeding debug timer"); }

bool updater::torrent_download_complete(const std::string&) { return false; }

void updater::start_torrent_loading() {
    UPDATER_LOG_INFO("start torrent loading");
    not_built(*this, "downloading over BitTorrent");
}

// Seeding beside a finished check is optional: without it the run goes on.
void updater::start_seeding() {
    UPDATER_LOG_INFO("start seeding");
    UPDATER_LOG_WARNING("seeding is not available in this build");
}

}  // namespace brennamor_updater
