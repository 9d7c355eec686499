#pragma once
// What the integration tests do around a launcher session: run a shell command
// for its output, and read the updater's messages until an awaited one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"

namespace test_support {

// The command's standard output without its final line ends.
inline std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        output += chunk;
    ::pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

using event_test = std::function<bool(const launcher::event&)>;

// Reads messages until one satisfies done (a test failure if none does in
// time); every message seen is returned. on_event may answer questions.
inline std::vector<launcher::event> read_until(launcher::launcher_session& session, const event_test& done,
                                               int timeout_ms = 20000, const event_test& on_event = nullptr) {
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

inline event_test state_is(std::uint8_t state) {
    return [state](const launcher::event& e) { return e.id == launcher::um_state && e.state == state; };
}

}  // namespace test_support
