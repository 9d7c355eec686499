// When a download leaves its web seed out and when it asks it again, from
// samples with their own times: no clock, no sleeps.

#include <gtest/gtest.h>

#include <algorithm>

#include "updater/web_seed_gate.h"

namespace {

using brennamor_updater::web_seed_gate;
using brennamor_updater::web_seed_sample;

constexpr std::uint64_t mib = 1024 * 1024;

web_seed_sample sample(double time, std::uint64_t peer_rate, std::uint64_t server_rate, bool peers_hold_the_rest) {
    web_seed_sample s;
    s.time = time;
    s.peer_rate = peer_rate;
    s.server_rate = server_rate;
    s.peers_hold_the_rest = peers_hold_the_rest;
    return s;
}

// A gate that has just left the server out, having seen it bring server_rate.
web_seed_gate closed_gate(std::uint64_t server_rate, double& time) {
    web_seed_gate gate;
    const std::uint64_t peers = std::max(server_rate, web_seed_gate::least_peer_rate);
    for (time = 0.0; gate.open() && time < 100.0; time += 1.0)
        gate.update(sample(time, peers, server_rate, true));
    return gate;
}

TEST(web_seed_gate, keeps_the_server_while_a_missing_piece_is_held_by_no_peer_however_fast_the_peers_are) {
    web_seed_gate gate;
    // No peers at all: the server alone carries the download to its end.
    for (double t = 0.0; t < 600.0; t += 1.0)
        ASSERT_TRUE(gate.update(sample(t, 0, 20 * mib, false))) << t;
    // Fast peers that lack a piece the download still needs.
    for (double t = 600.0; t < 700.0; t += 1.0)
        ASSERT_TRUE(gate.update(sample(t, 500 * mib, 2 * mib, false))) << t;
}

TEST(web_seed_gate, leaves_the_server_out_once_the_peers_hold_the_rest_and_have_kept_its_rate_for_a_while) {
    web_seed_gate gate;
    EXPECT_TRUE(gate.update(sample(0.0, 3 * mib, 2 * mib, true)));
    // A dip below the server's rate starts the wait again.
    EXPECT_TRUE(gate.update(sample(0.5, mib, 2 * mib, true)));
    EXPECT_TRUE(gate.update(sample(1.0, 3 * mib, 2 * mib, true)));
    EXPECT_TRUE(gate.update(sample(1.0 + web_seed_gate::settle_seconds / 2, 3 * mib, 2 * mib, true)));
    EXPECT_FALSE(gate.update(sample(1.0 + web_seed_gate::settle_seconds, 3 * mib, 2 * mib, true)));
    EXPECT_FALSE(gate.open());

    // Fast peers that come to hold every missing piece only later: the server
    // goes the moment they do, not a settling time after.
    web_seed_gate later;
    for (double t = 0.0; t < 10.0; t += 1.0)
        ASSERT_TRUE(later.update(sample(t, 3 * mib, 2 * mib, false))) << t;
    EXPECT_FALSE(later.update(sample(10.0, 3 * mib, 2 * mib, true)));
}

TEST(web_seed_gate, never_trades_a_faster_server_or_a_trickle_for_peers_that_hold_the_rest) {
    // A player's line takes 30 MiB/s from the server and 5 MiB/s from the swarm:
    // the server stays.
    web_seed_gate fast_server;
    for (double t = 0.0; t < 60.0; t += 1.0)
        ASSERT_TRUE(fast_server.update(sample(t, 5 * mib, 30 * mib, true))) << t;
    // A slow server does not make a trickle from the peers enough either.
    web_seed_gate slow_server;
    for (double t = 0.0; t < 60.0; t += 1.0)
        ASSERT_TRUE(slow_server.update(sample(t, web_seed_gate::least_peer_rate - 1, 1024, true))) << t;
    EXPECT_EQ(slow_server.enough_rate(), web_seed_gate::least_peer_rate);
}

TEST(web_seed_gate, asks_the_server_again_at_once_when_the_peers_lack_a_piece_and_after_a_stall_when_they_slow_down) {
    double t = 0.0;
    // The peers go away: the next sample brings the server back.
    web_seed_gate gone = closed_gate(4 * mib, t);
    ASSERT_FALSE(gone.open());
    EXPECT_TRUE(gone.update(sample(t, 0, 0, false)));

    // The peers slow down: the server, remembered at 4 MiB/s, comes back only
    // after the rate has stayed under half of that for the stall time; between
    // half and full the peers keep the download.
    web_seed_gate slow = closed_gate(4 * mib, t);
    ASSERT_FALSE(slow.open());
    EXPECT_EQ(slow.stall_rate(), 2 * mib);
    for (const double end = t + 60.0; t < end; t += 1.0)
        ASSERT_FALSE(slow.update(sample(t, 3 * mib, 0, true))) << t;
    const double stall_start = t;
    EXPECT_FALSE(slow.update(sample(t, mib, 0, true)));
    // A recovery in between starts the wait again.
    EXPECT_FALSE(slow.update(sample(t + 1.0, 3 * mib, 0, true)));
    for (t += 2.0; t < stall_start + 2.0 + web_seed_gate::stall_seconds; t += 0.5)
        ASSERT_FALSE(slow.update(sample(t, mib, 0, true))) << t;
    EXPECT_TRUE(slow.update(sample(t, mib, 0, true)));
}

TEST(web_seed_gate, measures_the_peers_against_the_server_rate_it_saw_last_and_goes_on_and_off_again) {
    double t = 0.0;
    web_seed_gate gate = closed_gate(8 * mib, t);
    ASSERT_FALSE(gate.open());
    // Asked again with the peers at 1 MiB/s: the server now brings 3 MiB/s, which
    // the peers must match before it is left out a second time.
    gate.update(sample(t, 0, 0, false));
    ASSERT_TRUE(gate.open());
    for (const double end = t + 10.0; t < end; t += 1.0)
        ASSERT_TRUE(gate.update(sample(t, 2 * mib, 3 * mib, true))) << t;
    EXPECT_EQ(gate.enough_rate(), 3 * mib);
    gate.update(sample(t, 3 * mib, 3 * mib, true));
    EXPECT_FALSE(gate.update(sample(t + web_seed_gate::settle_seconds, 3 * mib, 3 * mib, true)));
}

}  // namespace
