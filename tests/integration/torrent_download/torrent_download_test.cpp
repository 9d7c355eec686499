// Torrent downloads and seeding of the real binary, all on 127.0.0.1: opentracker
// as tracker, aria2c or a second updater as seeder, nginx as update server, and
// BRENNAMOR_UPDATER_OFFLINE_TEST=1 keeping libtorrent off every other address.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <set>
#include <thread>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include "quelno/platform/folder_lock.h"
#include "tests/support/launcher_run.h"
#include "tests/support/loopback.h"
#include "tests/support/resume_data.h"
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_lines.h"
#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"
#include "torrent_maker.h"

namespace {

using launcher::event;
using launcher::launcher_session;
using test_support::read_file;

const std::string offline = "BRENNAMOR_UPDATER_OFFLINE_TEST=1";

using test_support::random_bytes;
using test_support::accepts_connections;
using test_support::free_port;
using test_support::run_command;

// The seeding session took the torrent: the line before the add and no refusal after it.
bool seed_torrent_added(const std::string& log) {
    return test_support::has_line_ending_with(log, "seed torrent") && log.find("seed torrent not added") == std::string::npos;
}

bool eventually(const std::function<bool()>& condition, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// A helper program that ends with the test.
class child {
public:
    child() = default;
    explicit child(const std::vector<std::string>& arguments) {
        std::string error;
        m_pid = launcher::spawn_process(arguments, {}, true, error);
    }
    child(child&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }
    child& operator=(child&& other) noexcept {
        stop();
        m_pid = other.m_pid;
        other.m_pid = -1;
        return *this;
    }
    ~child() { stop(); }
    void stop() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

struct torrent_run : testing::Test {
    test_support::temp_folder root;
    std::string release = root.make_folder("release");
    std::string server_state = root.make_folder("server");
    std::string seed_folder = root.make_folder("seed");
    std::string game = root.make_folder("game");
    std::string downloads = root.make_folder("game/downloads");
    std::string documents = root.make_folder("documents");
    std::string uninstaller = root.make_file("game/uninstall.sh", "#!/bin/sh\n");
    std::string package = random_bytes(3 * 1024 * 1024 + 17, 11);
    std::string package_path = root.make_file("seed/game-1.1.bpk", package);
    std::uint16_t tracker_port = free_port();
    std::uint16_t updater_port = 0;
    std::string server_port;
    std::string info_hash;
    child tracker, seeder;
    std::unique_ptr<launcher_session> session;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(brennamor::package_tool::make_torrent(
            package_path, {"http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"}, {}, error))
            << error;
        libtorrent::error_code ec;
        const libtorrent::torrent_info info(package_path + ".torrent", ec);
        ASSERT_FALSE(ec) << ec.message();
        std::ostringstream hex;
        hex << info.info_hashes().v1;
        info_hash = hex.str();
        std::filesystem::create_directories(release + "/files");
        std::filesystem::copy_file(package_path + ".torrent", release + "/files/game-1.1.bpk.torrent");
        do
            updater_port = free_port();
        while (updater_port == tracker_port);
    }
    void TearDown() override {
        session.reset();
        if (HasFailure()) {
            const std::string text = log();
            std::cerr << "updater log (end):\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0) << "\n";
        }
        run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop " + server_state);
    }

    // Debian's opentracker announces only whitelisted info-hashes, and it chroots
    // into its folder and drops to nobody: the folder and the list must be readable.
    void start_tracker() {
        const std::string folder = root.make_folder("tracker");
        std::ofstream(folder + "/whitelist") << info_hash << "\n";
        ::chmod(root.path().c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
        ::chmod((folder + "/whitelist").c_str(), 0644);
        const std::string port = std::to_string(tracker_port);
        tracker = child({"/usr/bin/opentracker", "-i", "127.0.0.1", "-p", port, "-P", port, "-d", folder, "-w", "whitelist",
                         "-u", "nobody"});
        ASSERT_TRUE(eventually([this] { return accepts_connections(tracker_port); })) << "opentracker did not start";
    }

    void start_aria2_seeder(const std::string& upload_limit = "0") {
        const std::string port = std::to_string(free_port());
        seeder = child({"/usr/bin/aria2c", "--quiet=true", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                        "--enable-peer-exchange=false", "--interface=127.0.0.1", "--listen-port=" + port,
                        "--seed-ratio=0.0", "--bt-seed-unverified=true", "--check-integrity=false",
                        "--max-overall-upload-limit=" + upload_limit, "--bt-tracker-interval=1",
                        "--console-log-level=error", "--summary-interval=0", "-d", seed_folder,
                        package_path + ".torrent"});
        ASSERT_TRUE(eventually([&] { return accepts_connections(static_cast<std::uint16_t>(std::stoi(port))); }));
    }

    // The seed action on seeder_game's torrent folder, as user "bob", with its reports every second.
    void start_seed_action(launcher_session& seeding, const std::string& seeder_game) {
        std::string error;
        ASSERT_TRUE(seeding.listen("brennamor", error)) << error;
        ASSERT_TRUE(seeding.start_updater(UPDATER_PATH,
                                          {"seed", seeder_game, documents, "bob", std::to_string(free_port()), "true",
                                           "0"},
                                          error, {"HOME=" + root.path(), offline}))
            << error;
        ASSERT_TRUE(seeding.accept(10000));
    }

    // aria2c fetching the package into leech_folder from the swarm the tracker names.
    child start_aria2_leecher(const std::string& leech_folder, const std::string& download_limit = "0") {
        return child({"/usr/bin/aria2c", "--quiet=true", "--enable-dht=false", "--enable-dht6=false",
                      "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--interface=127.0.0.1",
                      "--listen-port=" + std::to_string(free_port()), "--seed-time=0",
                      "--max-overall-download-limit=" + download_limit, "--bt-tracker-interval=1",
                      "--console-log-level=error", "--summary-interval=0", "-d", leech_folder,
                      package_path + ".torrent"});
    }

    // Any process whose executable is named like the updater's makes a download wait: a sleep so named.
    child process_named_like_the_updater() {
        const std::string other = root.path() + "/other/brennamor_updater";
        std::filesystem::create_directories(root.path() + "/other");
        std::filesystem::copy_file("/bin/sleep", other);
        return child({other, "60"});
    }

    void serve(const std::string& extra = "", const std::string& port = "") {
        std::ofstream(release + "/release.conf") << "latest_version=1.1\nmaintenance=no\nhttp=files/game-1.1.bpk\n"
                                                    "torrent=files/game-1.1.bpk.torrent\n"
                                                 << extra;
        server_port = run_command(std::string(UPDATE_SERVER_SCRIPT) + " start " + release + " " + server_state +
                                  (port.empty() ? "" : " " + port));
        ASSERT_FALSE(server_port.empty());
    }

    void start(const std::string& version = "1.0") {
        session = std::make_unique<launcher_session>();
        std::string error;
        ASSERT_TRUE(session->listen("brennamor", error)) << error;
        ASSERT_TRUE(session->start_updater(UPDATER_PATH,
                                           {"update", version, "torrent", game, root.path(), root.path(), documents,
                                            uninstaller, "ann", root.path(), "127.0.0.1:" + server_port,
                                            std::to_string(updater_port)},
                                           error, {"HOME=" + root.path(), offline}))
            << error;
        ASSERT_TRUE(session->accept(10000));
    }

    std::vector<event> read_until(launcher_session& from, const test_support::event_test& done,
                                  int timeout_ms = 30000) {
        return test_support::read_events_until(from, done, timeout_ms);
    }
    std::vector<event> read_until(const test_support::event_test& done, int timeout_ms = 30000) {
        return read_until(*session, done, timeout_ms);
    }
    static test_support::event_test state_is(std::uint8_t state) { return test_support::state_is(state); }
    static std::function<bool(const event&)> message_is(std::uint8_t id) {
        return [id](const event& e) { return e.id == id; };
    }
    static std::vector<int> states_of(const std::vector<event>& seen) {
        std::vector<int> states;
        for (const event& e : seen)
            if (e.id == launcher::msg_state)
                states.push_back(e.state);
        return states;
    }
    static bool has_message(const std::vector<event>& seen, std::uint8_t id) {
        return std::any_of(seen.begin(), seen.end(), [id](const event& e) { return e.id == id; });
    }
    static bool has_error(const std::vector<event>& seen, const std::string& text) {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const event& e) { return e.id == launcher::msg_error && e.text == text; });
    }

    int finish() {
        session->close_pipe();
        const auto code = session->wait_exit(20000);
        return code ? *code : -1;
    }

    // The test package is random bytes: once downloaded, its installation fails
    // at once and asks whether to download it again, while the session seeds
    // beside it. Leaving then is an abort while seeding, which ends the process
    // at once with the fatal exit's code (100000, of which a POSIX parent sees
    // 160). Leaving before the question (the restart message, then the
    // question itself) would race the installation's end.
    int finish_at_restart_question() {
        const auto seen = read_until(message_is(launcher::msg_question));
        EXPECT_TRUE(has_message(seen, launcher::msg_ask_to_restart));
        return finish();
    }

    std::set<std::string> torrent_folder_files() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(downloads + "/torrent", ec))
            names.insert(entry.path().filename().string());
        return names;
    }
    std::string downloaded() const { return read_file(downloads + "/torrent/game-1.1.bpk"); }
    std::string access_log() const { return read_file(server_state + "/access.log"); }
    std::string log() const { return read_file(documents + "/brennamor/brennamor_updater_ann.log"); }
};

const std::set<std::string> saved_pair{"game-1.1.bpk", "game-1.1.bpk.torrent", "game-1.1.bpk.torrent.fastresume"};

TEST_F(torrent_run, a_package_seeded_by_aria2_arrives_whole_and_is_then_recognised_without_peers) {
    start_tracker();
    start_aria2_seeder();
    serve();
    start();
    const auto seen = read_until(state_is(12));
    const std::vector<int> states = states_of(seen);
    EXPECT_NE(std::find(states.begin(), states.end(), 6), states.end());  // the .torrent was fetched
    EXPECT_NE(std::find(states.begin(), states.end(), 9), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), 11), states.end());  // resume data saved before the end
    EXPECT_TRUE(has_message(seen, launcher::msg_port_is_ok));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const event& e) {
        return e.id == launcher::msg_progress && e.total == package.size();
    }));
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(downloaded(), package);
    EXPECT_EQ(torrent_folder_files(), saved_pair);

    // No tracker, no seeder: the saved pair alone says the package is complete.
    seeder.stop();
    tracker.stop();
    const std::string before = access_log();
    start();
    const auto again = read_until(state_is(12));
    EXPECT_EQ(states_of(again), (std::vector<int>{4, 12}));
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(access_log().find(".torrent", before.size()), std::string::npos);
}

// The update server is the torrent's web seed. With no peer at all (the
// tracker knows none) the download takes every piece from it, and never leaves
// it out for peers it does not have.
TEST_F(torrent_run, a_package_whose_only_source_is_its_web_seed_arrives_whole_from_the_server) {
    const std::string port = std::to_string(free_port());
    std::string error;
    ASSERT_TRUE(brennamor::package_tool::make_torrent(
        package_path, {"http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"},
        {"http://127.0.0.1:" + port + "/files/game-1.1.bpk"}, error))
        << error;
    std::filesystem::copy_file(package_path + ".torrent", release + "/files/game-1.1.bpk.torrent",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(package_path, release + "/files/game-1.1.bpk");
    start_tracker();
    serve("", port);
    ASSERT_EQ(server_port, port);
    start();
    read_until(state_is(12));
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(downloaded(), package);
    // Range requests for the package: the web seed's, not a direct download's whole file.
    const std::string requests = access_log();
    EXPECT_NE(requests.find("GET /files/game-1.1.bpk HTTP/1.1\" 206 "), std::string::npos) << requests;
    EXPECT_EQ(requests.find("GET /files/game-1.1.bpk HTTP/1.1\" 200 "), std::string::npos) << requests;
    EXPECT_EQ(log().find("web seed left out"), std::string::npos);
}

TEST_F(torrent_run, a_killed_download_resumes_from_its_last_periodic_save_and_an_orderly_restart_from_the_pair) {
    start_tracker();
    start_aria2_seeder("400K");
    serve();
    start();
    // Saves come every 5 % (of 3 MiB) while downloading: one is written before the kill.
    read_until([](const event& e) { return e.id == launcher::msg_progress && e.done > 600 * 1024; });
    ASSERT_TRUE(eventually([&] { return log().find("resume data saved at") != std::string::npos; }));
    ::kill(session->updater_pid(), SIGKILL);
    session->wait_exit(10000);
    EXPECT_EQ(torrent_folder_files(), saved_pair);
    // The last save written: what the next run must find on disk at least.
    const std::string text = log();
    const std::size_t last = text.rfind("resume data saved at ");
    ASSERT_NE(last, std::string::npos);
    const std::uint64_t saved = std::stoull(text.substr(last + 21));

    // The next run resumes from that pair: no .torrent fetched, no byte of it
    // downloaded again (the check of resume data reports its progress too).
    std::string before = access_log();
    start();
    auto seen = read_until([&](const event& e) { return e.id == launcher::msg_progress && e.done > 0; });
    EXPECT_GE(seen.back().done, saved) << "resumed below the last save";
    EXPECT_EQ(access_log().find(".torrent", before.size()), std::string::npos);
    EXPECT_NE(log().find("try to resume saved torrent"), std::string::npos);
    read_until([](const event& e) { return e.id == launcher::msg_progress && e.done > 1200 * 1024; });

    // A port change restarts the download in order: the pair is saved and used,
    // the .torrent is not fetched again.
    before = access_log();
    updater_port = free_port();
    ASSERT_TRUE(session->send(launcher::encode_change_port(updater_port)));
    seen = read_until(state_is(11));
    seen = read_until(state_is(12));
    EXPECT_EQ(access_log().find(".torrent", before.size()), std::string::npos);
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(downloaded(), package);
    EXPECT_EQ(torrent_folder_files(), saved_pair);
}

TEST_F(torrent_run, an_abort_a_closed_pipe_or_a_sigterm_during_a_download_saves_the_pair_first_and_crashes_nothing) {
    start_tracker();
    start_aria2_seeder("300K");
    serve();
    enum class stop { abort, close_pipe, sigterm };
    for (const stop how : {stop::abort, stop::close_pipe, stop::sigterm}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::filesystem::remove_all(downloads + "/torrent");
        start();
        read_until([](const event& e) { return e.id == launcher::msg_progress && e.done > 300 * 1024; });
        const std::string log_before = log();
        switch (how) {
        case stop::abort:
            ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_abort)));
            read_until(state_is(11));
            break;
        case stop::close_pipe:
            session->close_pipe();
            break;
        case stop::sigterm:
            ::kill(session->updater_pid(), SIGTERM);
            read_until(state_is(11));
            break;
        }
        // Seeding ran beside the download: once the pair is saved, the process
        // ends as an abort while seeding does.
        EXPECT_EQ(session->wait_exit(20000), 160);
        EXPECT_EQ(torrent_folder_files(), saved_pair);
        const std::string text = log();
        EXPECT_NE(text.find("the abort ends once the resume data is saved"), std::string::npos);
        if (how == stop::sigterm) {
            EXPECT_NE(text.find("termination signal 15: abort"), std::string::npos);
        }
        for (const auto& entry : std::filesystem::directory_iterator(documents + "/brennamor"))
            EXPECT_NE(entry.path().extension(), ".dmp") << "a crash report: " << entry.path();
        session.reset();
    }
    // The last pair resumes: the .torrent is not fetched again.
    const std::string before = access_log();
    start();
    read_until(state_is(12), 60000);
    EXPECT_EQ(access_log().find(".torrent", before.size()), std::string::npos);
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(downloaded(), package);
}

// Another updater of this game (a launcher's seeding one) holds its downloads
// folder, as this test does here: the download waits, and an abort is heard.
TEST_F(torrent_run, an_abort_is_obeyed_at_once_while_another_updater_of_the_game_holds_its_downloads) {
    quelno::platform::folder_lock other_updater;
    boost::system::error_code error;
    ASSERT_EQ(other_updater.try_take(downloads, error), quelno::platform::folder_lock::outcome::taken) << error.message();
    start_tracker();
    serve();
    start();
    ASSERT_TRUE(eventually([&] { return log().find("another updater of this game uses " + downloads) != std::string::npos; },
                           20000));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_abort)));
    read_until(state_is(15), 5000);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(finish(), 0);
    EXPECT_FALSE(std::filesystem::exists(downloads + "/torrent/game-1.1.bpk"));
}

TEST_F(torrent_run, the_download_waits_while_another_updater_of_the_game_holds_its_downloads_and_starts_soon_after) {
    quelno::platform::folder_lock other_updater;
    boost::system::error_code error;
    ASSERT_EQ(other_updater.try_take(downloads, error), quelno::platform::folder_lock::outcome::taken) << error.message();
    start_tracker();
    start_aria2_seeder();
    serve();
    start();
    const std::string waiting = "another updater of this game uses " + downloads;
    // It looks again every second and adds nothing meanwhile.
    ASSERT_TRUE(eventually([&] { return test_support::count_of(log(), waiting) >= 3; }, 20000));
    EXPECT_FALSE(std::filesystem::exists(downloads + "/torrent/game-1.1.bpk"));
    other_updater.release();
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return log().find("is this updater's to download into") != std::string::npos; }));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(3));
    read_until(state_is(12), 60000);
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(downloaded(), package);
}

// Updaters of other games, whatever they do with their own downloads folders,
// are no reason to wait: two games download side by side.
TEST_F(torrent_run, updaters_of_other_games_never_hold_up_a_download) {
    child other_game_updater = process_named_like_the_updater();
    quelno::platform::folder_lock other_game;
    boost::system::error_code error;
    ASSERT_EQ(other_game.try_take(root.make_folder("other-game/downloads"), error),
              quelno::platform::folder_lock::outcome::taken)
        << error.message();
    start_tracker();
    start_aria2_seeder();
    serve();
    start();
    read_until(state_is(12), 60000);
    EXPECT_EQ(log().find("another updater of this game"), std::string::npos);
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(downloaded(), package);
}

// A kill in the middle of a resume save may leave the save's unfinished file
// beside the pair (where the file system cannot make it unnamed); the next
// start removes it, and only what is ours and unfinished.
TEST_F(torrent_run, the_unfinished_resume_save_of_a_killed_run_is_gone_after_the_next_start) {
    root.make_folder("game/downloads/torrent");
    const std::string leftover = root.make_file("game/downloads/torrent/game-1.1.bpk.torrent.fastresume.partial-Kx81Qz",
                                                "d8:file-formate");
    start_tracker();
    start_aria2_seeder();
    serve();
    start();
    read_until(state_is(12), 60000);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_NE(log().find("removed 1 unfinished files that killed runs left in " + game), std::string::npos);
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(downloaded(), package);
}

// libtorrent writes and reads the package by its path. A link planted in its
// place (or as the torrent folder) would carry the download onto a file
// elsewhere, and a seeder would send that file to every peer: neither uses it.
TEST_F(torrent_run, a_link_in_the_packages_place_is_neither_downloaded_into_nor_seeded) {
    const std::string precious = root.make_file("precious.dat", "not the package");
    root.make_folder("game/downloads/torrent");
    std::filesystem::create_symlink(precious, downloads + "/torrent/game-1.1.bpk");
    start_tracker();
    start_aria2_seeder();
    serve();
    start();
    const auto seen = read_until([](const event& e) { return e.id == launcher::msg_error; }, 60000);
    EXPECT_TRUE(has_error(seen, "Can't download into " + downloads + "/torrent/game-1.1.bpk is not a regular file (a symbolic link is not followed)"))
        << seen.back().text;
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(read_file(precious), "not the package");

    // The seed action passes over it, and says so.
    std::filesystem::copy_file(package_path + ".torrent", downloads + "/torrent/game-1.1.bpk.torrent");
    launcher_session seeding;
    start_seed_action(seeding, game);
    const std::string seeder_log = documents + "/brennamor/brennamor_updater_bob.log";
    EXPECT_TRUE(eventually([&] { return read_file(seeder_log).find("not seeded: ") != std::string::npos; }, 20000))
        << read_file(seeder_log);
    EXPECT_FALSE(seed_torrent_added(read_file(seeder_log)));
    seeding.close_pipe();
    seeding.wait_exit(20000);
}

TEST_F(torrent_run, a_package_that_fails_to_install_is_fetched_again_on_yes) {
    start_tracker();
    start_aria2_seeder();
    serve();
    start();
    read_until(state_is(12));
    read_until(message_is(launcher::msg_question));
    // Yes: the package goes, the saved pair with it, and the download starts afresh.
    ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_answer_yes)));
    const auto again = read_until(state_is(12));
    const std::vector<int> states = states_of(again);
    EXPECT_NE(std::find(states.begin(), states.end(), 6), states.end());  // the .torrent fetched again
    EXPECT_NE(std::find(states.begin(), states.end(), 9), states.end());
    EXPECT_TRUE(std::any_of(again.begin(), again.end(), [&](const event& e) {
        return e.id == launcher::msg_progress && e.done == package.size();
    }));
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_TRUE(downloaded() == package);
}

TEST_F(torrent_run, a_second_updater_in_seed_mode_seeds_and_obeys_its_controls) {
    // The seeder's torrent folder holds the package and its .torrent, no resume data.
    const std::string seeder_game = root.make_folder("seeder");
    std::filesystem::create_directories(seeder_game + "/downloads/torrent");
    std::filesystem::copy_file(package_path, seeder_game + "/downloads/torrent/game-1.1.bpk");
    std::filesystem::copy_file(package_path + ".torrent", seeder_game + "/downloads/torrent/game-1.1.bpk.torrent");
    // Under another name: the downloading updater waits while two of its own name run.
    const std::string seeder_binary = root.path() + "/brennamor_seeder";
    std::filesystem::copy_file(UPDATER_PATH, seeder_binary);
    ::chmod(seeder_binary.c_str(), 0755);

    start_tracker();
    serve();
    launcher_session seeding;
    std::string error;
    ASSERT_TRUE(seeding.listen("brennamor", error)) << error;
    std::uint16_t seed_port = free_port();
    ASSERT_TRUE(seeding.start_updater(seeder_binary,
                                      {"seed", seeder_game, documents, "bob", std::to_string(seed_port), "true",
                                       "4294967295"},
                                      error, {"HOME=" + root.path(), offline}))
        << error;
    ASSERT_TRUE(seeding.accept(10000));
    // A command-line limit beyond libtorrent's range is clamped like the message's.
    auto reports = read_until(seeding, message_is(launcher::msg_seeding_info));
    EXPECT_EQ(reports.back().seeding.upload_limit, 2147483647u);
    EXPECT_TRUE(accepts_connections(seed_port));

    ASSERT_TRUE(seeding.send(launcher::encode_upload_limit(1ull << 40)));
    ASSERT_TRUE(seeding.send(launcher::encode_upload_limit(0)));
    read_until(seeding, [](const event& e) { return e.id == launcher::msg_seeding_info && e.seeding.upload_limit == 0; });

    start();
    const auto seen = read_until(state_is(12));
    EXPECT_TRUE(has_message(seen, launcher::msg_port_is_ok));
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(downloaded(), package);
    // The seeder added its torrent (a refusal logs "seed torrent not added: ..." after
    // the same words), and it was the only peer: every byte came from it.
    const std::string seeder_log = read_file(documents + "/brennamor/brennamor_updater_bob.log");
    EXPECT_TRUE(seed_torrent_added(seeder_log)) << seeder_log;

    // A port change moves the seeding session; the reports go on.
    const std::uint16_t new_port = free_port();
    ASSERT_TRUE(seeding.send(launcher::encode_change_port(new_port)));
    EXPECT_TRUE(eventually([&] { return accepts_connections(new_port); }));
    EXPECT_FALSE(accepts_connections(seed_port));
    read_until(seeding, message_is(launcher::msg_seeding_info));
    read_until(seeding, message_is(launcher::msg_seeding_info));
    seeding.close_pipe();
    seeding.wait_exit(20000);
}

TEST_F(torrent_run, the_seeding_report_counts_the_peers_the_seed_action_uploads_to) {
    const std::string seeder_game = root.make_folder("seeder");
    std::filesystem::create_directories(seeder_game + "/downloads/torrent");
    std::filesystem::copy_file(package_path, seeder_game + "/downloads/torrent/game-1.1.bpk");
    std::filesystem::copy_file(package_path + ".torrent", seeder_game + "/downloads/torrent/game-1.1.bpk.torrent");
    start_tracker();
    launcher_session seeding;
    start_seed_action(seeding, seeder_game);
    const auto before = read_until(seeding, message_is(launcher::msg_seeding_info));
    EXPECT_EQ(before.back().seeding.second_status, 0u);  // nobody to upload to yet

    // aria2c downloads, slowly enough to still be at it when the reports come.
    child leecher = start_aria2_leecher(root.make_folder("leech"), "200K");
    const auto reports = read_until(
        seeding, [](const event& e) { return e.id == launcher::msg_seeding_info && e.seeding.second_status > 0; },
        30000);
    EXPECT_EQ(reports.back().seeding.second_status, 1u);  // the one peer there is
    EXPECT_GT(reports.back().seeding.first_status, 0u);   // uploading to it
    seeding.close_pipe();
    EXPECT_EQ(seeding.wait_exit(20000), 160);
}

TEST_F(torrent_run, a_taken_listen_port_is_reported_busy_and_nothing_is_added) {
    std::uint16_t taken = updater_port;
    const int holder = test_support::listen_on_loopback(1, taken);
    ASSERT_GE(holder, 0);
    serve();
    start();
    const auto seen = read_until(message_is(launcher::msg_port_is_busy));
    EXPECT_FALSE(has_message(seen, launcher::msg_port_is_ok));
    EXPECT_EQ(finish(), 0);
    ::close(holder);
    EXPECT_TRUE(torrent_folder_files().empty());
}

TEST_F(torrent_run, torrents_with_two_files_or_another_name_are_refused_with_their_reasons) {
    const std::string second = root.make_file("two/b.bpk", "second");
    root.make_file("two/game-1.1.bpk", "first");
    // A torrent of the folder "two": two files.
    {
        libtorrent::file_storage files;
        libtorrent::add_files(files, root.path() + "/two");
        libtorrent::create_torrent maker(files, 16384, libtorrent::create_torrent::v1_only);
        libtorrent::error_code ec;
        libtorrent::set_piece_hashes(maker, root.path(), ec);
        ASSERT_FALSE(ec);
        std::vector<char> bytes;
        libtorrent::bencode(std::back_inserter(bytes), maker.generate());
        std::ofstream(release + "/files/two.bpk.torrent", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string error;
    ASSERT_TRUE(brennamor::package_tool::make_torrent(second, {"http://127.0.0.1:1/announce"}, {}, error));
    std::filesystem::copy_file(second + ".torrent", release + "/files/game-1.0.bpk.torrent");

    const std::pair<std::string, std::string> cases[] = {
        {"two.bpk.torrent", "Invalid number of files in torrent (2 != 1)"},
        {"game-1.0.bpk.torrent",
         "Invalid naming scheme in torrent file (torrent file name is game-1.0.bpk.torrent, but valid name is "
         "b.bpk.torrent)"},
    };
    for (const auto& [file, message] : cases) {
        run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop " + server_state);
        serve("torrent=files/" + file + "\n");
        start();
        const auto seen = read_until(state_is(1));
        ASSERT_GE(seen.size(), 3u);
        EXPECT_TRUE(has_error(seen, message)) << message;
        const std::string url = "http://127.0.0.1:" + server_port + "/files/" + file;
        EXPECT_TRUE(seen[seen.size() - 2].id == launcher::msg_error &&
                    seen[seen.size() - 2].text.rfind("Invalid torrent file " + url + " (error_code 0", 0) == 0)
            << seen[seen.size() - 2].text;
        EXPECT_EQ(finish(), 0);
    }
    EXPECT_TRUE(torrent_folder_files().empty());
}

}  // namespace

namespace {

struct saved_download : torrent_run {
    // The torrent folder as a finished run leaves it, with a resume file of `size` bytes.
    void place_finished_download(std::size_t resume_size) {
        const std::string folder = downloads + "/torrent";
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(package_path, folder + "/game-1.1.bpk");
        std::filesystem::copy_file(package_path + ".torrent", folder + "/game-1.1.bpk.torrent");
        libtorrent::error_code ec;
        const libtorrent::torrent_info info(package_path + ".torrent", ec);
        const std::string resume = test_support::resume_data_for(info, '\x01', resume_size, folder + "/game-1.1.bpk");
        if (resume_size != 0) {
            ASSERT_EQ(resume.size(), resume_size);
        }
        std::ofstream(folder + "/game-1.1.bpk.torrent.fastresume", std::ios::binary) << resume;
    }
};

TEST_F(saved_download, a_resume_file_of_the_limit_is_read_and_one_byte_more_is_refused_with_its_size) {
    serve();
    place_finished_download(1048576);
    start();
    EXPECT_EQ(states_of(read_until(state_is(12))), (std::vector<int>{4, 12}));
    EXPECT_EQ(finish_at_restart_question(), 160);

    std::filesystem::remove_all(downloads + "/torrent");
    place_finished_download(1048577);
    start();
    // Refused by the completion check; the download then starts as usual.
    const auto seen = read_until(state_is(6));
    EXPECT_TRUE(has_error(seen, "Fastresume file is too big (limit is 1048576): 1048577"));
    EXPECT_EQ(finish(), 0);
}

// A resume file is anyone's to write. One that sets every priority to zero
// and the rate to a byte a second, and names a web seed and a peer, would
// stall the download for good and send it elsewhere: of it only which pieces
// are there counts, and the download arrives from the swarm as usual.
TEST_F(saved_download, a_resume_file_that_sets_priorities_limits_seeds_and_peers_is_obeyed_only_for_its_pieces) {
    std::uint16_t listener_port = 0;
    const int listener = test_support::listen_on_loopback(16, listener_port);
    ASSERT_GE(listener, 0);
    const std::string folder = downloads + "/torrent";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(package_path + ".torrent", folder + "/game-1.1.bpk.torrent");
    libtorrent::error_code ec;
    const libtorrent::torrent_info info(package_path + ".torrent", ec);
    ASSERT_FALSE(ec) << ec.message();
    const libtorrent::sha1_hash hash = info.info_hashes().v1;
    const std::string none(static_cast<std::size_t>(info.num_pieces()), '\0');
    const std::string pieces = std::to_string(info.num_pieces()) + ":" + none;
    const std::string seed = "http://127.0.0.1:" + std::to_string(listener_port) + "/game-1.1.bpk";
    const unsigned char peer[6] = {127, 0, 0, 1, static_cast<unsigned char>(listener_port >> 8),
                                   static_cast<unsigned char>(listener_port & 0xff)};
    std::ofstream(folder + "/game-1.1.bpk.torrent.fastresume", std::ios::binary)
        << "d19:download_rate_limiti1e11:file-format22:libtorrent resume file12:file-versioni1e"
           "13:file_priorityli0ee9:info-hash20:" << std::string(hash.data(), hash.size())
        << "5:peers6:" << std::string(reinterpret_cast<const char*>(peer), sizeof peer) << "14:piece_priority"
        << pieces << "6:pieces" << pieces << "8:url-listl" << seed.size() << ":" << seed << "ee";
    start_tracker();
    start_aria2_seeder();
    serve();
    start();
    read_until(state_is(12), 60000);
    EXPECT_EQ(finish_at_restart_question(), 160);
    EXPECT_EQ(downloaded(), package);
    // No connection waits at the listener the file named.
    ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_LT(accepted, 0) << "the web seed or peer of the resume file was contacted";
    if (accepted >= 0)
        ::close(accepted);
    ::close(listener);
}

// Any file in the package's place with a made-up .torrent and a resume file
// claiming every piece: taken at its word, the seed would send the file's
// bytes to any peer unchecked. Resume data we did not write for the file as
// it lies is checked piece by piece, and nothing of the file leaves.
TEST_F(saved_download, a_resume_file_not_written_for_the_package_is_checked_before_a_byte_is_seeded) {
    const std::string seeder_game = root.make_folder("seeder");
    const std::string folder = seeder_game + "/downloads/torrent";
    std::filesystem::create_directories(folder);
    const std::string secret = random_bytes(package.size(), 99);
    std::ofstream(folder + "/game-1.1.bpk", std::ios::binary) << secret;
    std::filesystem::copy_file(package_path + ".torrent", folder + "/game-1.1.bpk.torrent");
    libtorrent::error_code ec;
    const libtorrent::torrent_info info(package_path + ".torrent", ec);
    ASSERT_FALSE(ec) << ec.message();
    const libtorrent::sha1_hash hash = info.info_hashes().v1;
    const std::string all(static_cast<std::size_t>(info.num_pieces()), '\x01');
    std::ofstream(folder + "/game-1.1.bpk.torrent.fastresume", std::ios::binary)
        << "d11:file-format22:libtorrent resume file12:file-versioni1e9:info-hash20:"
        << std::string(hash.data(), hash.size()) << "6:pieces" << all.size() << ":" << all << "e";
    start_tracker();
    launcher_session seeding;
    start_seed_action(seeding, seeder_game);

    const std::string leech_folder = root.make_folder("leech");
    child leecher = start_aria2_leecher(leech_folder);
    // A seed that believed the file would be uploading to the leecher within
    // a report or two of its start (the leecher announces every second); over
    // eight reports nothing goes, and the leecher never connects for long, as
    // neither side has a piece.
    std::uint64_t uploading = 0;
    for (int report = 0; report < 8; ++report)
        uploading += read_until(seeding, message_is(launcher::msg_seeding_info)).back().seeding.first_status;
    EXPECT_EQ(uploading, 0u);
    const std::string received = read_file(leech_folder + "/game-1.1.bpk");
    EXPECT_EQ(received.find(secret.substr(0, 16384)), std::string::npos) << "the file's bytes reached the leecher";
    const std::string seeder_log = documents + "/brennamor/brennamor_updater_bob.log";
    EXPECT_NE(read_file(seeder_log).find("is checked: its resume data was not written for it"), std::string::npos);
    seeding.close_pipe();
    EXPECT_EQ(seeding.wait_exit(20000), 160);
}

TEST_F(saved_download, switching_to_http_while_seeding_stops_the_session_and_back_to_torrent_seeds_again) {
    serve();
    place_finished_download(0);
    start("1.1");
    read_until(state_is(14));
    ASSERT_TRUE(eventually([&] { return accepts_connections(updater_port); }));
    EXPECT_TRUE(seed_torrent_added(log()));

    ASSERT_TRUE(session->send(launcher::encode_switch_download_type(1)));
    EXPECT_TRUE(eventually([&] { return !accepts_connections(updater_port); }));
    ASSERT_TRUE(session->send(launcher::encode_switch_download_type(0)));
    EXPECT_TRUE(eventually([&] { return accepts_connections(updater_port); }));
    EXPECT_EQ(finish(), 160);  // an abort while seeding ends the process at once
}

}  // namespace

namespace {

TEST_F(torrent_run, a_disk_too_small_for_the_package_is_asked_about_before_anything_is_written) {
    serve();
    // The downloads folder is a 1 MiB tmpfs in a private mount namespace; the package is 3 MiB.
    if (std::system("unshare -rm true 2>/dev/null") != 0)
        SKIP_OR_FAIL_UNDER_CI() << "user and mount namespaces are not available here";
    const std::string wrapper = root.make_file(
        "small-disk.sh", "#!/bin/sh\nexec unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$@\"' \"" +
                             downloads + "\" \"" + std::string(UPDATER_PATH) + "\" \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    session = std::make_unique<launcher_session>();
    std::string error;
    ASSERT_TRUE(session->listen("brennamor", error)) << error;
    ASSERT_TRUE(session->start_updater(wrapper,
                                       {"update", "1.0", "torrent", game, root.path(), root.path(), documents,
                                        uninstaller, "ann", root.path(), "127.0.0.1:" + server_port,
                                        std::to_string(updater_port)},
                                       error, {"HOME=" + root.path(), offline}))
        << error;
    ASSERT_TRUE(session->accept(10000));
    auto seen = read_until(message_is(launcher::msg_not_enough_disk_space));
    EXPECT_EQ(seen.back().disk.error_type, 0);
    EXPECT_LT(seen.back().disk.free_bytes, package.size());
    EXPECT_EQ(launcher::to_utf8(seen.back().disk.path), downloads + "/torrent");
    EXPECT_FALSE(has_message(seen, launcher::msg_progress));  // no download had started
    read_until(message_is(launcher::msg_question));
    // A yes while the disk is as full as before tries again after 5 s, not at once.
    ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_answer_yes)));
    const auto answered = std::chrono::steady_clock::now();
    seen = read_until(message_is(launcher::msg_question), 20000);
    EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(4500));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const event& e) { return e.id == launcher::msg_not_enough_disk_space; }),
              1);
    ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_answer_no)));
    read_until(state_is(1));
    EXPECT_EQ(finish(), 0);
}

}  // namespace
