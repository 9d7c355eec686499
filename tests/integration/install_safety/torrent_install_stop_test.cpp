// A package downloaded over BitTorrent seeds while it installs. A stop then
// (the launcher's abort, its pipe closing, a termination signal) must not
// cut the installation short in the middle of its transaction: the
// installation stops at its next step and rolls back, and only then does the
// process end, with the exit code of an abort while seeding.
//
// The torrent's only source is the update server as its web seed (no peers),
// so the download needs no tracker and no other client.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/install_safety/safety_support.h"
#include "tests/support/commands.h"
#include "tests/support/demo_install.h"
#include "tests/support/loopback.h"

namespace {

namespace fs = std::filesystem;
using install_safety_support::process_gone;
using launcher::event;
using test_support::read_events_until;
using test_support::read_file;
using test_support::run_command;

class torrent_install_stop : public test_support::demo_install {
protected:
    std::string release = root.make_folder("release");
    std::string server_state = root.make_folder("server");
    std::string server_port;
    pid_t command_pid = 0;

    void TearDown() override {
        if (HasFailure()) {
            const std::string text = log();
            std::cerr << "updater log (end):\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0) << "\n";
        }
        if (command_pid > 0 && !process_gone(command_pid))
            ::kill(command_pid, SIGKILL);
        demo_install::TearDown();
        run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop " + server_state);
    }

    // The update server offers the package as a torrent whose web seed it is.
    void serve_as_torrent(const std::string& package) {
        fs::create_directories(release + "/files");
        fs::copy_file(package, release + "/files/game-1.1.bpk");
        std::ofstream(release + "/release.conf") << "latest_version=1.1\nmaintenance=no\nhttp=files/game-1.1.bpk\n"
                                                    "torrent=files/game-1.1.bpk.torrent\n";
        server_port = run_command(std::string(UPDATE_SERVER_SCRIPT) + " start " + release + " " + server_state);
        ASSERT_FALSE(server_port.empty());
        // The tracker is a closed port of loopback: the web seed is the one source.
        const std::string command = "'" + bpk() + "' torrent '" + release + "/files/game-1.1.bpk' --tracker http://127.0.0.1:" +
                                    std::to_string(test_support::free_port()) + "/announce --web-seed http://127.0.0.1:" +
                                    server_port + "/files/game-1.1.bpk >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    void start_update() {
        start({"update", "1.0", "torrent", game, root.path(), root.path(), documents, game + "/uninstall.sh", "ann", tmp,
               "127.0.0.1:" + server_port, std::to_string(test_support::free_port())});
    }

    // Waits until the script's long command runs; its process id.
    pid_t wait_for_the_long_command() {
        read_events_until(
            *session,
            [](const event& e) { return e.id == launcher::msg_info_cmd && e.text.rfind("echo $$", 0) == 0; }, 60000);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string pid_text;
        while (std::chrono::steady_clock::now() < deadline &&
               (pid_text = read_file(game + "/pid")).find('\n') == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (pid_text.find('\n') == std::string::npos)
            return 0;
        return static_cast<pid_t>(std::stol(pid_text));
    }
};

// The stop comes while a command runs inside an open transaction whose move
// has staged the new readme: the readme must be the old one afterwards, no staged file or journal left in the game, the rest of
// the script not run, and the package with its resume data kept for seeding.
TEST_F(torrent_install_stop, an_abort_a_closed_pipe_or_a_signal_rolls_the_installation_back_before_the_process_ends) {
    const std::string package = make_package("extract( \"readme.txt\", \"{tmp}/readme\" )\r\n"
                                             "start_transaction( \"t\" )\r\n"
                                             "move_transacted( \"t\", \"{tmp}/readme\", \"{app}/readme.txt\" )\r\n"
                                             "cmd( \"echo $$ > \\\"{app}/pid\\\"; exec sleep 45\" )\r\n"
                                             "commit_transaction( \"t\" )\r\n"
                                             "cmd( \"touch \\\"{app}/after\\\"\" )\r\n",
                                             {{"readme.txt", "Brennamor 1.1, never installed\n"}});
    serve_as_torrent(package);
    const std::string pristine = root.path() + "/pristine";
    ASSERT_EQ(std::system(("cp -a '" + game + "' '" + pristine + "'").c_str()), 0);
    const auto before = test_support::game_tree(pristine);

    const std::vector<std::pair<std::string, std::function<void()>>> stops{
        {"abort", [&] { ASSERT_TRUE(answer(launcher::msg_abort)); }},
        {"pipe closed", [&] { session->close_pipe(); }},
        {"SIGTERM", [&] { ASSERT_EQ(::kill(session->updater_pid(), SIGTERM), 0); }},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        start_update();
        command_pid = wait_for_the_long_command();
        ASSERT_GT(command_pid, 1) << log();
        const auto during = test_support::game_tree(game);
        ASSERT_TRUE(during.count(".brennamor_transactions")) << "no transaction under way\n" << test_support::tree_names(during);

        stop();
        const auto code = session->wait_exit(20000);
        ASSERT_TRUE(code.has_value()) << "the updater did not end";
        EXPECT_EQ(*code, 160);
        EXPECT_TRUE(process_gone(command_pid)) << "pid " << command_pid;
        if (!process_gone(command_pid))
            ::kill(command_pid, SIGKILL);
        command_pid = 0;
        // In that order: a process that ends first leaves the rollback to luck.
        const std::string text = log();
        const std::size_t rolled_back = text.find("transaction t was left open by the script: rolled back");
        const std::size_t ended = text.find("\tis seeding");
        EXPECT_NE(rolled_back, std::string::npos);
        EXPECT_NE(ended, std::string::npos);
        EXPECT_LT(rolled_back, ended) << "the process ended before the installation rolled back";

        EXPECT_FALSE(fs::exists(game + "/after"));
        fs::remove(game + "/pid");
        const auto after = test_support::game_tree(game);
        EXPECT_TRUE(after == before) << test_support::tree_names(after);
        // The downloaded package stays to be seeded by the next run.
        EXPECT_EQ(read_file(game + "/downloads/torrent/game-1.1.bpk"), read_file(package));
        session.reset();
    }
}

}  // namespace
