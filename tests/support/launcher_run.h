#pragma once
// What integration tests of the real binary share: shell commands, content,
// and the launcher's messages read until an awaited one comes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"

namespace test_support {

// A shell command's standard output, without its trailing line ends.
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

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

using event_test = std::function<bool(const launcher::event&)>;

// Reads messages until one satisfies done; all messages seen are kept. A message
// that does not decode, or no such message in time, fails the test.
inline std::vector<launcher::event> read_events_until(launcher::launcher_session& session, const event_test& done,
                                                      int timeout_ms) {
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
        if (done(*e))
            return seen;
    }
    ADD_FAILURE() << "the awaited message did not come";
    return seen;
}

inline event_test state_is(std::uint8_t state) {
    return [state](const launcher::event& e) { return e.id == launcher::um_state && e.state == state; };
}

inline event_test error_text(const std::string& text) {
    return [text](const launcher::event& e) { return e.id == launcher::um_error && e.text == text; };
}

}  // namespace test_support
