// The direct download's file and resume record against a scripted server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_server.h"
#include "tests/unit/updater/updater_fixture.h"

namespace {

using namespace brennamor_updater;

// A local scripted server answers each connection with reply. Each run builds a fresh updater
// against the game layout.
struct direct_download : testing::Test {
    test_support::game_layout layout;
    std::unique_ptr<updater> u;
    std::string reply;
    // The lambda reads reply when a connection arrives, so setting reply after the server has
    // started, even between runs, changes the answer.
    brennamor_test::test_server server{[this](brennamor_test::test_connection& c) { c.send(reply); }};

    // The downloaded file; its resume record sits next to it, with ".fastresume" added to the
    // name.
    std::string file() const { return layout.downloads + "/http/game.bpk"; }

    // The pipe is disabled so no launcher has to listen. response_text holds the URL that the
    // transfer fetches from the local server.
    void run(const std::string& answer, download_content content = content_package) {
        auto args = layout.update_arguments();
        args.push_back("disable_pipe");
        u = test_support::make_updater(args);
        reply = answer;
        u->download().response_text = "http://127.0.0.1:" + server.port_text() + "/files/game.bpk";
        u->download().content = content;
        u->direct().start();
        // Until the transfer has ended and its completion was handled.
        while (u->http_client_state() != quelno::network_core::http_client_state::idle)
            u->io().run_one();
        // A finished download goes on to the installer, whose end is left unhandled here.
        while (u->state() != state_installing && u->io().poll_one() != 0) {
        }
    }

    // The text of the last request received, or empty if none arrived.
    std::string request() const { return server.requests().empty() ? "" : server.requests().back(); }
};

TEST_F(direct_download, a_new_file_is_fetched_whole_and_its_record_holds_the_size) {
    run("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", content_executable);
    // With no file on disk, the request carries no Range header.
    EXPECT_EQ(request().find("Range:"), std::string::npos) << request();
    EXPECT_EQ(test_support::read_file(file()), "hello");
    // The record is eight bytes holding the length 5, low byte first.
    EXPECT_EQ(test_support::read_file(file() + ".fastresume"), std::string("\x05\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(u->download().downloaded_path, file());
    EXPECT_EQ(u->state(), state_installer_downloaded);  // an installer is handed to the launcher
}

TEST_F(direct_download, a_partial_file_without_record_resumes_from_its_length) {
    layout.root.make_file("game/downloads/http/game.bpk", "hel");
    // Three bytes on disk and no record, so the request asks from byte 3. The server promises
    // 1048573 bytes but sends 2 and then closes.
    run("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 3-1048575/1048576\r\nContent-Length: 1048573\r\n\r\nlo");
    EXPECT_NE(request().find("Range: bytes=3-"), std::string::npos) << request();
    // The record holds the whole resource, from Content-Range.
    EXPECT_EQ(test_support::read_file(file() + ".fastresume"), std::string("\x00\x00\x10\x00\x00\x00\x00\x00", 8));
    // The server closed early: not a finished download, but one to resume.
    EXPECT_EQ(test_support::read_file(file()), "hello");
    EXPECT_EQ(u->state(), state_download_error);
}

// A 200 instead of a 206 means the body starts at byte 0, so the ten old bytes are replaced by the
// three new ones.
TEST_F(direct_download, a_server_that_ignores_the_range_leaves_no_stale_bytes) {
    layout.root.make_file("game/downloads/http/game.bpk", "0123456789");
    run("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(test_support::read_file(file()), "abc");
}

TEST_F(direct_download, a_file_that_matches_its_record_is_complete_without_a_connection) {
    layout.root.make_file("game/downloads/http/game.bpk", "hello");
    // The record matches the file's size, so no request is made. This reply would fail the
    // download if it were ever used.
    std::ofstream(file() + ".fastresume", std::ios::binary).write("\x05\0\0\0\0\0\0\0", 8);
    run("HTTP/1.0 500 Should Not Be Asked\r\n\r\n");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(u->download().downloaded_path, file());
}

TEST_F(direct_download, links_in_the_download_folder_are_refused_and_their_targets_untouched) {
    const std::string outside = layout.root.make_file("outside.bin", "keep me");
    layout.root.make_folder("game/downloads/http");
    // Each of the two paths in turn is a link to a file outside. The updater fails before sending
    // any request, and the target keeps its bytes.
    for (const std::string& link : {file(), file() + ".fastresume"}) {
        ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
        run("HTTP/1.0 200 OK\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'x'));
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(u->state(), state_failed);
        EXPECT_EQ(test_support::read_file(outside), "keep me");
        ::unlink(link.c_str());
    }
    // The folder itself as a link to somewhere else.
    std::filesystem::remove_all(layout.downloads + "/http");
    const std::string elsewhere = layout.root.make_folder("elsewhere");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (layout.downloads + "/http").c_str()), 0);
    run("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(u->state(), state_failed);
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/game.bpk"));
}

// The file holds 10 bytes but the record says 5, so the download starts from 0 with no Range
// header.
TEST_F(direct_download, a_file_longer_than_its_record_starts_over_from_0) {
    layout.root.make_file("game/downloads/http/game.bpk", "0123456789");
    std::ofstream(file() + ".fastresume", std::ios::binary).write("\x05\0\0\0\0\0\0\0", 8);
    run("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(request().find("Range:"), std::string::npos) << request();
    EXPECT_EQ(test_support::read_file(file()), "hello");
}

TEST_F(direct_download, a_file_longer_than_the_resource_without_record_starts_over_after_the_416) {
    layout.root.make_file("game/downloads/http/game.bpk", "0123456789");
    // With 10 bytes and no record, the range from byte 10 cannot be met for a resource the server
    // says is 5 bytes long. That attempt fails; the retry then starts from 0 and writes a new
    // 5-byte record.
    run("HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */5\r\n\r\n");
    EXPECT_EQ(u->state(), state_download_error);
    reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    u->direct().start();  // what the retry timer does
    while (u->http_client_state() != quelno::network_core::http_client_state::idle)
        u->io().run_one();
    EXPECT_EQ(request().find("Range:"), std::string::npos) << request();
    EXPECT_EQ(test_support::read_file(file()), "hello");
    EXPECT_EQ(test_support::read_file(file() + ".fastresume"), std::string("\x05\0\0\0\0\0\0\0", 8));
}

// An empty installer is an error and arms the retry timer.
TEST_F(direct_download, an_empty_installer_is_a_download_error_not_a_ready_installer) {
    run("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", content_executable);
    EXPECT_EQ(u->state(), state_download_error);
    EXPECT_TRUE(u->retry_timer().pending());
}

}  // namespace
