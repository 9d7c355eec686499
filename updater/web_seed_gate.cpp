// The web seed's on and off: hysteresis between the rate that lets the server
// go and half of it, each held for a while, and a missing piece no peer holds
// bringing the server back at once.

#include "updater/web_seed_gate.h"

#include <algorithm>

namespace brennamor_updater {

std::uint64_t web_seed_gate::enough_rate() const noexcept { return std::max(least_peer_rate, m_server_rate); }

bool web_seed_gate::update(const web_seed_sample& sample) {
    if (m_open) {
        if (sample.server_rate > 0)
            m_server_rate = sample.server_rate;
        // The peers' rate is timed apart from what they hold: in a swarm that
        // starts together they outrun the server long before they hold every
        // piece, and each second the server stays after that is spent on
        // pieces a peer could have given.
        if (sample.peer_rate < enough_rate()) {
            m_change_since.reset();
            return m_open;
        }
        if (!m_change_since)
            m_change_since = sample.time;
        if (sample.peers_hold_the_rest && sample.time - *m_change_since >= settle_seconds) {
            m_open = false;
            m_change_since.reset();
        }
        return m_open;
    }
    // Only the server has a missing piece: waiting would stall the download.
    if (!sample.peers_hold_the_rest) {
        m_open = true;
        m_change_since.reset();
        return m_open;
    }
    if (sample.peer_rate >= stall_rate()) {
        m_change_since.reset();
        return m_open;
    }
    if (!m_change_since)
        m_change_since = sample.time;
    if (sample.time - *m_change_since >= stall_seconds) {
        m_open = true;
        m_change_since.reset();
    }
    return m_open;
}

}  // namespace brennamor_updater
