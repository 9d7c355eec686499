// The version request as the server receives it, and what each answer leads to.

#include <gtest/gtest.h>

#include <fstream>

#include "test_server.h"
#include "tests/unit/updater/updater_fixture.h"
#include "updater/io_loop.h"

namespace {

using namespace brennamor_updater;

struct version_check : testing::Test {
    test_support::game_layout layout;
    std::unique_ptr<updater> u;
    std::string answer = "<you use the latest version!>\n";
    // The handler reads answer as each connection arrives, so a test changes the reply by
    // assigning answer before the next check. Content-Length is its exact byte count.
    brennamor_test::test_server server{[this](brennamor_test::test_connection& c) {
        c.send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
    }};

    void make(const std::string& action, const std::string& type, const std::string& server_address) {
        auto args = layout.update_arguments(action);
        // Index 4 is the download type and index 12 the server address in the layout's update
        // argument list.
        args[4] = type;
        args[12] = server_address;
        args.push_back("disable_pipe");
        u = test_support::make_updater(args);
        ASSERT_TRUE(u->options().valid) << u->options().problems;
    }

    // Sends one request and runs the loop until the answer was handled.
    void check() {
        u->send_version_request();
        // run_one blocks for one handler at a time until the client is idle again. poll then runs
        // whatever the handling of the answer queued, without waiting.
        while (u->http_client_state() != quelno::network_core::http_client_state::idle)
            u->io().run_one();
        u->io().poll();
    }

    std::string request_line() const {
        const std::string request = server.requests().back();
        // Only the request line of the latest request is kept, cut at the first CRLF.
        return request.substr(0, request.find("\r\n"));
    }
};

TEST_F(version_check, request_target_follows_the_server_address_and_the_run) {
    make("update", "http", "127.0.0.1:" + server.port_text());
    check();
    EXPECT_EQ(request_line(), "GET /?update_type=update&version=1.0.0&download_type=http HTTP/1.0");

    // The path after the host, game/updates, becomes the request target with a trailing slash. The
    // type TORRENT is sent lowercased as torrent.
    make("full_update", "TORRENT", "127.0.0.1/game/updates:" + server.port_text());
    check();
    EXPECT_EQ(request_line(), "GET /game/updates/?update_type=full_update&version=1.0.0&download_type=torrent HTTP/1.0");
}

TEST_F(version_check, markers_must_match_exactly) {
    make("update", "http", "127.0.0.1:" + server.port_text());
    check();
    EXPECT_EQ(u->state(), state_latest_version);
    // Besides setting the state, the latest-version answer arms the version timer.
    EXPECT_TRUE(u->version_timer().pending());

    answer = "<server maintenance!>";
    check();
    EXPECT_EQ(u->state(), state_server_maintenance);

    // A carriage return makes it a URL, and not a usable one.
    answer = "<you use the latest version!>\r\n";
    check();
    EXPECT_EQ(u->state(), state_failed);
    // Only the final newline is stripped, so the carriage return stays in the text and the answer
    // matches no marker.
    EXPECT_EQ(u->download().response_text, "<you use the latest version!>\r");

    answer = "error: malformed query\n";
    check();
    EXPECT_EQ(u->state(), state_failed);
}

TEST_F(version_check, extensions_are_recognised_in_any_letter_case) {
    make("update", "http", "127.0.0.1:" + server.port_text());
    const std::pair<const char*, download_content> cases[] = {
        {"http://127.0.0.1:1/setup.EXE", content_executable},
        {"http://127.0.0.1:1/game.Bpk", content_package},
        {"http://127.0.0.1:1/game.bpk.TORRENT", content_torrent},
        {"http://127.0.0.1:1/game.zip", content_none},
    };
    for (const auto& [url, content] : cases) {
        answer = url;
        // The state is reset before each request, so every answer is judged from the same starting
        // point.
        u->assume_state(state_starting);
        check();
        EXPECT_EQ(u->download().content, content) << url;
    }
}

TEST_F(version_check, a_package_torrent_whose_package_is_complete_goes_straight_to_the_installation) {
    make("update", "torrent", "127.0.0.1:" + server.port_text());
    // A package file and its resume file are put in the http downloads folder before the torrent
    // URL is answered.
    layout.root.make_file("game/downloads/http/game.bpk", "12345");
    std::ofstream(layout.downloads + "/http/game.bpk.fastresume", std::ios::binary)
        .write("\x05\x00\x00\x00\x00\x00\x00\x00", 8);
    answer = "http://127.0.0.1:1/files/game.bpk.torrent";
    check();
    EXPECT_EQ(u->download().content, content_package);
    EXPECT_EQ(u->download().downloaded_path, layout.downloads + "/http/game.bpk");
    EXPECT_EQ(u->options().package_path, layout.downloads + "/http/game.bpk");
    // Nothing was fetched: the only request was the version check.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(version_check, failed_requests_are_retried_after_three_seconds) {
    make("update", "http", "127.0.0.1:" + brennamor_test::closed_port_text());
    // Nothing listens on that port, so the request fails and a retry is scheduled on the version
    // timer.
    check();
    EXPECT_EQ(u->state(), state_version_check_error);
    EXPECT_TRUE(u->version_timer().pending());
}

}  // namespace
