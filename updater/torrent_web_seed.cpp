// The download's web seeds, left out while the peers carry the download and
// asked again when they do not (web_seed_gate decides): one sample a second,
// from the torrent's peers.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "updater/log.h"
#include "updater/torrent_download.h"

namespace brennamor_updater {

namespace {

// Every piece that `have` lacks is held by one of `peers` (BitTorrent peers, no web seeds).
bool peers_hold_the_rest(const libtorrent::typed_bitfield<libtorrent::piece_index_t>& have,
                         const std::vector<const libtorrent::peer_info*>& peers) {
    for (const libtorrent::piece_index_t piece : have.range()) {
        if (have[piece])
            continue;
        bool held = false;
        for (const libtorrent::peer_info* peer : peers)
            if (peer->pieces.size() > static_cast<int>(piece) && peer->pieces[piece]) {
                held = true;
                break;
            }
        if (!held)
            return false;
    }
    return true;
}

}  // namespace

void torrent_download::steer_web_seed() {
    // A torrent without web seeds has nothing to steer, and is not sampled.
    if (!m_download_torrent.is_valid() || (m_web_seed_gate.open() && m_download_torrent.url_seeds().empty()))
        return;
    const libtorrent::torrent_status status = m_download_torrent.status(libtorrent::torrent_handle::query_pieces);
    if (status.is_finished)
        return;
    std::vector<libtorrent::peer_info> peers;
    m_download_torrent.get_peer_info(peers);
    web_seed_sample sample;
    sample.time = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::vector<const libtorrent::peer_info*> bittorrent_peers;
    for (const libtorrent::peer_info& peer : peers) {
        const auto rate = static_cast<std::uint64_t>(peer.payload_down_speed > 0 ? peer.payload_down_speed : 0);
        if (peer.connection_type == libtorrent::peer_info::standard_bittorrent) {
            bittorrent_peers.push_back(&peer);
            sample.peer_rate += rate;
        } else {
            sample.server_rate += rate;
        }
    }
    // Pieces are known once the files are checked; until then nothing is left out.
    sample.peers_hold_the_rest =
        status.pieces.size() > 0 && !bittorrent_peers.empty() && peers_hold_the_rest(status.pieces, bittorrent_peers);
    const bool was_open = m_web_seed_gate.open();
    const bool open = m_web_seed_gate.update(sample);
    if (open == was_open)
        return;
    if (open) {
        UPDATER_LOG_INFO("web seed asked again: peers bring %llu bytes/s, %s", static_cast<unsigned long long>(sample.peer_rate),
                         sample.peers_hold_the_rest ? "too little" : "and lack a piece");
        for (const std::string& url : m_left_out_web_seeds)
            m_download_torrent.add_url_seed(url);
        m_left_out_web_seeds.clear();
        return;
    }
    UPDATER_LOG_INFO("web seed left out: %zu peers hold every missing piece and bring %llu bytes/s (the server %llu)",
                     bittorrent_peers.size(), static_cast<unsigned long long>(sample.peer_rate),
                     static_cast<unsigned long long>(sample.server_rate));
    // Only the seeds the torrent still has come back: one that libtorrent gave
    // up on (a server that refused the file) stays given up.
    const std::set<std::string> seeds = m_download_torrent.url_seeds();
    m_left_out_web_seeds.assign(seeds.begin(), seeds.end());
    for (const std::string& url : m_left_out_web_seeds)
        m_download_torrent.remove_url_seed(url);
}

}  // namespace brennamor_updater
