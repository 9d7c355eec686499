// The real updater against servers that fall silent: the inactivity timeout
// ends the transfer through its normal completion, and the version check and
// the direct download take their usual retries.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/launcher_run.h"
#include "tests/support/temp_folder.h"
#include "tests/unit/http_client/test_server.h"
#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"

namespace {

using brennamor_test::test_connection;
using brennamor_test::test_server;
using launcher::event;

// Members are built in declaration order, so root must come first because the folders and the
// uninstaller are made inside it. The session is created by start, so tests must call start before
// reading or finishing.
struct silent_run : testing::Test {
    test_support::temp_folder root;
    std::string game = root.make_folder("game");
    std::string downloads = root.make_folder("game/downloads");
    std::string documents = root.make_folder("documents");
    std::string uninstaller = root.make_file("game/uninstall.sh", "#!/bin/sh\n");
    std::unique_ptr<launcher::launcher_session> session;

    void start(const std::string& port) {
        session = std::make_unique<launcher::launcher_session>();
        std::string error;
        // The session listens before the updater starts and accepts only afterwards, within 10 s.
        // An ASSERT failure here returns from start alone, not from the test.
        ASSERT_TRUE(session->listen("brennamor", error)) << error;
        ASSERT_TRUE(session->start_updater(UPDATER_PATH,
                                           {"update", "1.0", "http", game, root.path(), root.path(), documents,
                                            uninstaller, "ann", root.path(), "127.0.0.1:" + port, "6881"},
                                           error, {"HOME=" + root.path(), "BRENNAMOR_UPDATER_HTTP_TIMEOUT=1"}))
            << error;
        ASSERT_TRUE(session->accept(10000));
    }

    std::vector<event> read_until(const std::function<bool(const event&)>& done, int timeout_ms = 20000) {
        return test_support::read_events_until(*session, done, timeout_ms);
    }
    static std::function<bool(const event&)> state_is(std::uint8_t state) { return test_support::state_is(state); }
    // Closing the pipe comes before the wait; an updater that has not exited within 10 s yields
    // -1.
    int finish() {
        session->close_pipe();
        const auto code = session->wait_exit(10000);
        return code ? *code : -1;
    }
    std::string log() const { return test_support::read_file(documents + "/brennamor/brennamor_updater_ann.log"); }
};

TEST_F(silent_run, a_version_server_that_never_answers_times_out_and_is_asked_again) {
    // The handler never writes, so the version request stays unanswered until the updater closes
    // the connection.
    test_server server([](test_connection& c) { c.wait_for_client_close(); });
    start(server.port_text());
    using clock = std::chrono::steady_clock;
    // The clock is read only after each state arrives, so every interval can be shortened by a
    // late first read.
    read_until(state_is(4));
    const auto asked = clock::now();
    read_until(state_is(5));  // timed out after a second of silence
    const auto timed_out = clock::now();
    read_until(state_is(4));  // and asked again 3 s later
    const auto asked_again = clock::now();
    // Generous on top, for a loaded machine; below, only the slack of reading the first state late.
    EXPECT_GE(timed_out - asked, std::chrono::milliseconds(700));
    EXPECT_LT(timed_out - asked, std::chrono::seconds(3));
    EXPECT_GE(asked_again - timed_out, std::chrono::milliseconds(2500));
    EXPECT_LT(asked_again - timed_out, std::chrono::seconds(5));
    // The second request reaches the server (its thread records it as it reads it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The server's thread records a request on its own schedule, so the count is polled every 20
    // ms for up to 5 s rather than read once.
    while (server.requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(server.requests().size(), 2u);
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(log().find("timed out"), std::string::npos);
}

TEST_F(silent_run, a_download_that_stalls_mid_body_resumes_with_a_range_request) {
    const std::string package(300000, 'p');
    std::atomic<int> file_requests{0};
    // The handler captures port by reference: the package URL needs it, but it is known only once
    // the server exists. It is set before start, so before any request can arrive.
    std::string port;
    test_server server([&](test_connection& c) {
        const std::string& request = c.request();
        // Requests beginning "GET /?" are version checks, answered with the package URL.
        if (request.rfind("GET /?", 0) == 0) {
            c.send("HTTP/1.0 200 OK\r\n\r\nhttp://127.0.0.1:" + port + "/files/game.bpk\n");
            return;
        }
        if (++file_requests == 1) {
            // Half the file, then silence.
            c.send("HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n" + package.substr(0, 100000));
            c.wait_for_client_close();
            return;
        }
        // A retry asking from byte 100000 gets the rest; any other request gets the whole body,
        // still as a 206.
        const std::size_t from = request.find("Range: bytes=100000-") != std::string::npos ? 100000 : 0;
        c.send("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-299999/300000\r\n\r\n" +
               package.substr(from));
    });
    port = server.port_text();
    start(port);
    using clock = std::chrono::steady_clock;
    // State 9 is awaited for the download, 10 for its timeout, 9 again for the retry, and 12 for
    // completion, with 30 s allowed for the last.
    read_until(state_is(9));
    const auto stalled = clock::now();
    read_until(state_is(10));
    const auto timed_out = clock::now();
    read_until(state_is(9));  // the retry, 5 s on
    const auto resumed = clock::now();
    read_until(state_is(12), 30000);
    EXPECT_GE(timed_out - stalled, std::chrono::milliseconds(700));
    EXPECT_LT(timed_out - stalled, std::chrono::seconds(3));
    EXPECT_GE(resumed - timed_out, std::chrono::milliseconds(4500));
    EXPECT_LT(resumed - timed_out, std::chrono::seconds(8));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(test_support::read_file(downloads + "/http/game.bpk"), package);
    const auto requests = server.requests();
    // Three requests are expected: the version check, the stalled download and the resumed one,
    // whose header must ask from byte 100000.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].find("Range: bytes=100000-\r\n"), std::string::npos) << requests[2];
    EXPECT_NE(log().find("timed out"), std::string::npos);
}

}  // namespace
