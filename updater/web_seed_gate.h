#pragma once
// Whether a torrent download asks its web seed (the update server) for pieces.
// The server serves every player; a swarm of updaters should take most bytes
// from each other. While connected peers hold every piece still missing and
// bring at least what the server brought, the web seed is left out; as soon as
// a missing piece is held by no peer (no peers at all, say), or the peers'
// rate falls well below the server's, it is asked again. Decided from samples
// alone, so that it can be tested without a clock.

#include <cstdint>
#include <optional>

namespace brennamor_updater {

struct web_seed_sample {
    double time = 0.0;              // seconds on a steady clock
    std::uint64_t peer_rate = 0;    // payload bytes a second from BitTorrent peers
    std::uint64_t server_rate = 0;  // payload bytes a second from the web seed; 0 while it is left out
    bool peers_hold_the_rest = false;  // every piece still missing is held by a connected peer
};

class web_seed_gate {
public:
    // Peers must have kept the rate up this long before the server is left out
    // (the moment they hold every missing piece, if that comes later): one good
    // second of a fresh connection says little.
    static constexpr double settle_seconds = 1.0;
    // The peers' rate must stay low this long before the server is asked again.
    static constexpr double stall_seconds = 2.0;
    // Below this the peers are never trusted alone, whatever the server managed.
    static constexpr std::uint64_t least_peer_rate = 512 * 1024;

    // Takes the newest sample; true while the web seed is to be asked for pieces.
    bool update(const web_seed_sample& sample);
    bool open() const noexcept { return m_open; }

    // The peers' rate that lets the server go, and the one under which it is asked again.
    std::uint64_t enough_rate() const noexcept;
    std::uint64_t stall_rate() const noexcept { return enough_rate() / 2; }

private:
    bool m_open = true;
    // The server's rate when it was last asked: what the peers have to match.
    std::uint64_t m_server_rate = 0;
    // Open: since when the peers' rate has been enough. Left out: since when it
    // has been below the stall rate.
    std::optional<double> m_change_since;
};

}  // namespace brennamor_updater
