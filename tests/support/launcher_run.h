#pragma once
// What integration tests of the real binary share: the launcher's messages read
// until an awaited one comes (and, through commands.h, shell commands and content).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/commands.h"
#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"

namespace test_support {

using event_test = std::function<bool(const launcher::event&)>;

// Reads messages until one satisfies done; all messages seen are kept. A message
// that does not decode, or no such message in time, fails the test. on_event
// sees every message first (to answer questions, say).
inline std::vector<launcher::event> read_events_until(launcher::launcher_session& session, const event_test& done,
                                                      int timeout_ms, const event_test& on_event = nullptr) {
    using read_result = launcher::launcher_session::read_result;
    std::vector<launcher::event> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::uint8_t> body;
        const read_result r = session.read_packet(body, 1000);
        if (r == read_result::closed)
            break;
        if (r != read_result::packet)
            continue;
        const auto e = launcher::decode(body.data(), body.size());
        EXPECT_TRUE(e.has_value());
        if (!e)
            continue;
        seen.push_back(*e);
        if (on_event)
            on_event(*e);
        if (done(*e))
            return seen;
    }
    ADD_FAILURE() << "the awaited message did not come";
    return seen;
}

inline event_test state_is(launcher::updater_state state) {
    return [state](const launcher::event& e) { return e.id == launcher::msg_state && e.state == state; };
}
// The state by its number, as older tests write it.
inline event_test state_is(std::uint8_t state) { return state_is(static_cast<launcher::updater_state>(state)); }

inline event_test error_text(const std::string& text) {
    return [text](const launcher::event& e) { return e.id == launcher::msg_error && e.text == text; };
}

}  // namespace test_support
