/*
 * Reads the launcher messages an updater sends through a launcher session and decodes them,
 * keeping each one until a caller's predicate accepts one. A test failure is recorded when the
 * deadline passes or the pipe closes first. state_is builds the usual predicate: a state message
 * carrying one given state.
 */
#pragma once
// Reading the updater's messages as a launcher does, for the update runs' tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"

namespace test_support {

// Reads messages until one satisfies done; all messages seen are kept.
inline std::vector<launcher::event> read_events_until(launcher::launcher_session& session,
                                                      const std::function<bool(const launcher::event&)>& done,
                                                      int timeout_ms) {
    using read_result = launcher::launcher_session::read_result;
    std::vector<launcher::event> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::uint8_t> body;
        // Each read waits at most 500 ms, so the deadline is checked about twice a second; any
        // result other than closed or a packet just loops.
        const read_result r = session.read_packet(body, 500);
        if (r == read_result::closed)
            break;
        if (r != read_result::packet)
            continue;
        const auto e = launcher::decode(body.data(), body.size());
        // A body that does not decode fails the test but is skipped, so reading goes on.
        EXPECT_TRUE(e.has_value());
        if (!e)
            continue;
        seen.push_back(*e);
        if (done(*e))
            return seen;
    }
    // Reached only when the deadline passes or the pipe closes; the caller still gets every
    // message seen so far.
    ADD_FAILURE() << "the awaited message did not come";
    return seen;
}

inline std::function<bool(const launcher::event&)> state_is(std::uint8_t state) {
    // Only state messages match; any other message id fails even if its state field holds the same
    // number.
    return [state](const launcher::event& e) { return e.id == launcher::um_state && e.state == state; };
}

}  // namespace test_support
