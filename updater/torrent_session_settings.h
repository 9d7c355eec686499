#pragma once
// The settings of the updater's libtorrent session, apart so that tests can read them.

#include <cstdint>

#include <libtorrent/alert.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/settings_pack.hpp>

namespace brennamor_updater {

// BRENNAMOR_UPDATER_OFFLINE_TEST=1: every BitTorrent service stays on loopback.
bool offline_test_mode();

// What a download needs of the session, also of a session that seeding started.
libtorrent::settings_pack download_settings();

// A new session's settings: the download settings, libtorrent's fingerprint and
// the listen port; offline adds the loopback-only switches.
libtorrent::settings_pack session_settings(std::uint16_t port, bool offline);

// Which alerts the session posts.
void set_libtorrent_alert_mask(libtorrent::session& session, libtorrent::alert_category_t mask);

// libtorrent's number of the per-second statistics alert.
inline constexpr int stats_alert_type = 57;

}  // namespace brennamor_updater
