// Installations by the real binary: the demo's release (patches of three kinds,
// shell commands, one transaction) applied to the 1.0 game, with and without a
// launcher, refused when not the publisher's, forged or older than the
// installed version, asked about when a step fails, stopped by an abort, and
// killed at every step.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "package/package_format.h"
#include "package/strong_signature.h"
#include "tests/support/crc_forgery.h"
#include "tests/support/demo_install.h"

namespace {

namespace fs = std::filesystem;
using launcher::event;
using test_support::read_events_until;
using test_support::run_command;
using test_support::state_is;

using test_support::game_tree;
using test_support::tree_names;

class install_run : public test_support::demo_install {
protected:
    std::string server_state = root.make_folder("server");
    std::string port;

    void TearDown() override {
        demo_install::TearDown();
        run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop " + server_state);
    }

    void serve(const std::string& release) {
        port = run_command(std::string(UPDATE_SERVER_SCRIPT) + " start " + release + " " + server_state);
        ASSERT_FALSE(port.empty());
    }

    // Installs package through the launcher and expects the hash-mismatch refusal:
    // told once, nothing extracted or run, declined, the game unchanged.
    void expect_refused_as_not_the_publishers(const std::string& package) {
        const auto old_tree = game_tree(game);
        start(install_arguments(package));
        const auto seen =
            read_events_until(*session, [](const event& e) { return e.id == launcher::msg_ask_to_restart; }, 20000);
        EXPECT_EQ(count(seen, launcher::msg_package_hash_mismatch), 1u);
        EXPECT_EQ(count(seen, launcher::msg_cannot_verify_hash), 0u);
        EXPECT_EQ(count(seen, launcher::msg_info_extract), 0u);
        EXPECT_EQ(count(seen, launcher::msg_info_cmd), 0u);
        read_events_until(*session, [](const event& e) { return e.id == launcher::msg_question; }, 20000);
        ASSERT_TRUE(answer(launcher::msg_answer_no));
        read_events_until(*session, state_is(15), 20000);
        EXPECT_EQ(finish(), 0);
        EXPECT_EQ(game_tree(game), old_tree);
    }
};

TEST_F(install_run, without_a_launcher_the_game_becomes_the_new_version_byte_for_byte) {
    const auto old_tree = game_tree(game);
    ASSERT_EQ(install_alone(demo("release/files/brennamor-1.0-1.1.bpk")), 0);
    const auto installed = game_tree(game);
    EXPECT_EQ(installed, game_tree(demo("expected"))) << tree_names(installed);
    EXPECT_NE(installed, old_tree);
    // The run's temporary folder, where every file was staged, went with the run.
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(install_run, an_update_through_the_launcher_downloads_verifies_and_installs_with_every_step_reported) {
    serve(demo("release"));
    start({"update", "1.0", "http", game, root.path(), root.path(), documents, game + "/uninstall.sh", "ann", tmp,
           "127.0.0.1:" + port, "6881"});
    const auto seen = read_events_until(*session, state_is(17), 60000);
    std::vector<int> states;
    for (const event& e : seen)
        if (e.id == launcher::msg_state)
            states.push_back(e.state);
    EXPECT_EQ(states, (std::vector<int>{4, 9, 12, 16, 17}));

    // One info message per step of the script, under the step's own id (the
    // script's own extraction is one more; a transaction's start, each of its
    // moves and its commit report two lines each).
    const std::string script = test_support::read_file(demo("release/scripts/brennamor-1.0-1.1.bsc"));
    const auto lines_of = [&](const std::string& command) {
        std::size_t n = 0;
        for (std::size_t at = 0; at < script.size(); at = script.find('\n', at) + 1) {
            n += script.compare(at, command.size() + 1, command + "(") == 0;
            if (script.find('\n', at) == std::string::npos)
                break;
        }
        return n;
    };
    ASSERT_EQ(lines_of("start_transaction"), 1u);
    ASSERT_GE(lines_of("patch"), 2u);
    EXPECT_EQ(count(seen, launcher::msg_info_cmd), lines_of("cmd"));
    EXPECT_EQ(count(seen, launcher::msg_info_extract), lines_of("extract") + 1);
    EXPECT_EQ(count(seen, launcher::msg_info_patch), lines_of("patch"));
    EXPECT_EQ(count(seen, launcher::msg_info_assert), lines_of("assert"));
    EXPECT_EQ(count(seen, launcher::msg_info_start_transaction), 2u);
    EXPECT_EQ(count(seen, launcher::msg_info_move_transacted), 2 * lines_of("move_transacted"));
    EXPECT_EQ(count(seen, launcher::msg_info_commit_transaction), 2u);

    // The install's progress rises to its total.
    bool installing = false;
    std::vector<event> progress;
    for (const event& e : seen) {
        if (e.id == launcher::msg_state)
            installing = e.state == 16;
        else if (installing && e.id == launcher::msg_progress && e.total != 0)
            progress.push_back(e);
    }
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].done, progress[i - 1].done);
        EXPECT_EQ(progress[i].total, progress[0].total);
    }
    EXPECT_EQ(progress.back().done, progress.back().total);
    EXPECT_EQ(progress.back().seconds_left, 0u);

    EXPECT_EQ(game_tree(game), game_tree(demo("expected")));
    EXPECT_EQ(finish(), 0);
}

TEST_F(install_run, a_package_signed_with_another_key_is_refused_once_and_the_game_is_untouched) {
    expect_refused_as_not_the_publishers(demo("other.bpk"));
    EXPECT_TRUE(fs::exists(demo("other.bpk")));  // declined: the package stays
}

// The attack the files header's signature cannot see: the install script of a
// signed package replaced by another of the same size and CRC.
TEST_F(install_run, a_script_forged_to_the_same_crc_runs_without_the_policy_and_is_refused_with_it) {
    const std::string script = "extract( \"notes.txt\", \"{app}/notes.txt\" )\r\n"
                               "cmd( \"echo the notes of this release are in place for everyone\" )\r\n";
    const std::string package = make_package(script, {{"notes.txt", "notes\r\n"}}, "--stored");
    std::string forged = "cmd( \"echo owned > \\\"{app}/owned.txt\\\"\" )\r\n";
    forged.resize(script.size(), '#');
    ASSERT_TRUE(test_support::forge_crc_tail(forged, brennamor::package::package_crc(script.data(), script.size())));
    std::string bytes = test_support::read_file(package);
    // A stored package's contents start with its first file, the script.
    ASSERT_EQ(bytes.compare(brennamor::package::data_start_offset, script.size(), script), 0);
    bytes.replace(brennamor::package::data_start_offset, forged.size(), forged);
    const std::string with_block = root.make_file("forged.bpk", bytes);
    // The block comes out as well: neither it nor the files header offset is under the old signature.
    const std::uint64_t offset = brennamor::package::load_u64(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 4);
    const std::uint64_t block_offset = offset - brennamor::package::strong_block_size;
    bytes.erase(block_offset, brennamor::package::strong_block_size);
    std::uint8_t moved[8];
    brennamor::package::store_u64(moved, block_offset);
    bytes.replace(4, 8, reinterpret_cast<const char*>(moved), 8);
    const std::string stripped = root.make_file("stripped.bpk", bytes);
    // The old check passes the forgery...
    EXPECT_NE(run_command(bpk() + " verify '" + stripped + "' --store '" + demo("pki/store_good.p7b") +
                          "' --root '" + demo("pki/root.pem") + "' 2>&1")
                  .find("status 0, signature valid"),
              std::string::npos);

    const auto old_tree = game_tree(game);
    // ... and with the policy the updater refuses both forms, before any file or command.
    for (const auto& [forgery, failed_check] :
         {std::pair{with_block, "differs from its strong-signature block"}, std::pair{stripped, "the policy requires one"}}) {
        SCOPED_TRACE(forgery);
        expect_refused_as_not_the_publishers(forgery);
        // The log says which check failed.
        EXPECT_NE(log().find(failed_check),
                  std::string::npos);
    }

    // Without the policy a block that is present still stops it; a stripped one runs the attacker's command.
    EXPECT_EQ(install_alone(with_block, demo("lax/brennamor_updater")), 3);
    EXPECT_EQ(game_tree(game), old_tree);
    install_alone(stripped, demo("lax/brennamor_updater"));
    EXPECT_EQ(test_support::read_file(game + "/owned.txt"), "owned\n");
}

TEST_F(install_run, a_package_made_before_the_block_installs_only_without_the_policy) {
    const auto old_tree = game_tree(game);
    EXPECT_EQ(install_alone(demo("unstrong.bpk")), 3);
    EXPECT_EQ(game_tree(game), old_tree);
    ASSERT_EQ(install_alone(demo("unstrong.bpk"), demo("lax/brennamor_updater")), 0);
    EXPECT_EQ(game_tree(game), game_tree(demo("expected")));
}

// Updates from a server that offers the demo's release under another version.
TEST_F(install_run, an_update_never_goes_back_and_only_a_full_update_reinstalls_the_same_release) {
    struct run_case {
        const char* action;
        const char* started;
        const char* release;
        bool installs;
    };
    const run_case cases[] = {
        {"update", "1.1", "1.0", false},
        {"update", "1.1", "1.1", false},
        {"full_update", "1.1", "1.1", true},
        {"update", "1.1", "1.2", true},
        {"full_update", "1.10", "1.9", false},  // numbers, not text
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.started + " offered " + c.release);
        ASSERT_EQ(std::system(("rm -rf '" + game + "' && cp -a '" + demo("game") + "' '" + game + "'").c_str()), 0);
        const std::string release = root.make_folder(std::string("release-") + c.action + c.release);
        root.make_folder(std::string("release-") + c.action + c.release + "/files");
        const std::string package = release + "/files/game.bpk";
        fs::copy_file(demo("release/files/brennamor-1.0-1.1.bpk"), package);
        ASSERT_EQ(std::system((bpk() + " sign '" + package + "' --key '" + demo("pki/good.key") +
                               "' --release-version " + c.release + " >/dev/null")
                                  .c_str()),
                  0);
        root.make_file(std::string("release-") + c.action + c.release + "/release.conf",
                       "latest_version=99\nmaintenance=no\nhttp=files/game.bpk\n");
        serve(release);
        const auto old_tree = game_tree(game);
        start({c.action, c.started, "http", game, root.path(), root.path(), documents, game + "/uninstall.sh", "ann",
               tmp, "127.0.0.1:" + port, "6881"});
        if (c.installs) {
            read_events_until(*session, state_is(17), 60000);
            EXPECT_EQ(game_tree(game), game_tree(demo("expected")));
        } else {
            const auto seen =
                read_events_until(*session, [](const event& e) { return e.id == launcher::msg_question; }, 60000);
            EXPECT_EQ(count(seen, launcher::msg_package_hash_mismatch), 1u);
            EXPECT_EQ(count(seen, launcher::msg_info_extract), 0u);
            ASSERT_TRUE(answer(launcher::msg_answer_no));
            read_events_until(*session, state_is(15), 20000);
            EXPECT_EQ(game_tree(game), old_tree);
        }
        finish();
        session.reset();
        run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop " + server_state);
    }
}

TEST_F(install_run, a_failing_command_is_asked_about_yes_runs_it_again_and_no_fails_the_run) {
    // First run: the command fails until the test makes it succeed, then answers yes.
    const std::string ready = game + "/ready";
    std::string package = make_package("cmd( \"test -e \\\"{app}/ready\\\"\" )\r\nextract( \"a.txt\", \"{app}/a.txt\" )",
                                       {{"a.txt", "A"}});
    start(install_arguments(package));
    bool asked = false;
    const auto first = read_events_until(
        *session, state_is(17), 20000, [&](const event& e) {
            if (e.id == launcher::msg_cannot_run_shell_command)
                asked = true;
            if (e.id == launcher::msg_question && asked) {
                std::ofstream(ready) << "ready";
                EXPECT_TRUE(answer(launcher::msg_answer_yes));
            }
            return false;
        });
    EXPECT_EQ(count(first, launcher::msg_cannot_run_shell_command), 1u);
    EXPECT_EQ(count(first, launcher::msg_info_cmd), 1u);
    EXPECT_EQ(test_support::read_file(game + "/a.txt"), "A");
    EXPECT_EQ(finish(), 0);

    // Second run: yes once, then no; the run fails and asks whether to restart.
    package = make_package("cmd( \"exit 3\" )\r\nextract( \"a.txt\", \"{app}/b.txt\" )", {{"a.txt", "B"}});
    start(install_arguments(package));
    int questions = 0;
    const auto second = read_events_until(
        *session, [](const event& e) { return e.id == launcher::msg_ask_to_restart; }, 20000,
        [&](const event& e) {
            if (e.id == launcher::msg_question) {
                EXPECT_TRUE(answer(++questions == 1 ? launcher::msg_answer_yes : launcher::msg_answer_no));
            }
            return false;
        });
    EXPECT_EQ(count(second, launcher::msg_cannot_run_shell_command), 2u);
    read_events_until(*session, [](const event& e) { return e.id == launcher::msg_question; }, 20000);
    ASSERT_TRUE(answer(launcher::msg_answer_no));
    read_events_until(*session, state_is(15), 20000);
    EXPECT_EQ(finish(), 0);
    EXPECT_FALSE(fs::exists(game + "/b.txt"));
}

TEST_F(install_run, an_abort_during_extraction_stops_at_the_next_progress_and_ends_aborted) {
    const std::string package = make_package(
        "cmd( \"sleep 1\" )\r\nextract( \"big.dat\", \"{app}/big.dat\" )\r\ncmd( \"touch \\\"{app}/after\\\"\" )",
        {{"big.dat", test_support::random_bytes(4 << 20, 5)}});
    start(install_arguments(package));
    const auto seen = read_events_until(*session, state_is(15), 20000, [&](const event& e) {
        if (e.id == launcher::msg_info_cmd && e.text == "sleep 1") {
            EXPECT_TRUE(answer(launcher::msg_abort));
        }
        return false;
    });
    EXPECT_EQ(count(seen, launcher::msg_ask_to_restart), 0u);
    for (const event& e : seen)
        EXPECT_FALSE(e.id == launcher::msg_state && e.state == 17);
    EXPECT_FALSE(fs::exists(game + "/after"));
    const auto code = session->wait_exit(20000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

TEST_F(install_run, a_failed_update_restarts_on_yes_with_a_fresh_download_that_installs) {
    // The server first holds a damaged package (one byte of its files header flipped).
    const std::string release = root.make_folder("release");
    ASSERT_EQ(std::system(("cp -a '" + demo("release") + "/.' '" + release + "'").c_str()), 0);
    const std::string served = release + "/files/brennamor-1.0-1.1.bpk";
    std::string bytes = test_support::read_file(served);
    bytes[bytes.size() - 300] = static_cast<char>(bytes[bytes.size() - 300] ^ 0x40);
    root.make_file("release/files/brennamor-1.0-1.1.bpk", bytes);
    serve(release);
    start({"update", "1.0", "http", game, root.path(), root.path(), documents, game + "/uninstall.sh", "ann", tmp,
           "127.0.0.1:" + port, "6881"});
    read_events_until(*session, [](const event& e) { return e.id == launcher::msg_ask_to_restart; }, 60000);
    read_events_until(*session, [](const event& e) { return e.id == launcher::msg_question; }, 20000);
    // Mended on the server before the answer.
    ASSERT_EQ(std::system(("cp '" + demo("release/files/brennamor-1.0-1.1.bpk") + "' '" + served + "'").c_str()), 0);
    ASSERT_TRUE(answer(launcher::msg_answer_yes));
    const auto seen = read_events_until(*session, state_is(17), 60000);
    std::vector<int> states;
    for (const event& e : seen)
        if (e.id == launcher::msg_state)
            states.push_back(e.state);
    EXPECT_EQ(states, (std::vector<int>{23, 4, 9, 12, 16, 17}));
    EXPECT_EQ(game_tree(game), game_tree(demo("expected")));
    EXPECT_EQ(finish(), 0);
}

// Killed at every step the launcher hears of, the game is the old version or
// the new one once the updater has started again, never a mix; a run to the
// end then installs it.
TEST_F(install_run, killed_at_any_step_the_game_is_old_or_new_and_a_second_run_installs) {
    const auto old_tree = game_tree(game);
    const auto new_tree = game_tree(demo("expected"));
    const std::string package = demo("release/files/brennamor-1.0-1.1.bpk");
    const std::string not_a_package = root.make_file("empty.bpk", "");
    std::size_t points = 0, found_old = 0, found_new = 0;
    for (std::size_t step = 1;; ++step) {
        ASSERT_EQ(std::system(("rm -rf '" + game + "' '" + tmp + "' && mkdir '" + tmp + "' && cp -a '" +
                               demo("game") + "' '" + game + "'")
                                  .c_str()),
                  0);
        start(install_arguments(package));
        std::size_t infos = 0;
        bool installed = false;
        read_events_until(*session, [&](const event& e) {
            if (e.id == launcher::msg_state && e.state == 17)
                installed = true;
            if (e.id >= launcher::msg_info_cmd && e.id <= launcher::msg_info_commit_transaction)
                ++infos;
            return installed || infos == step;
        }, 20000);
        ::kill(session->updater_pid(), SIGKILL);
        session->wait_exit(10000);
        session.reset();
        if (installed)
            break;
        ++points;
        // Any start for this game settles what the kill interrupted (this one then fails: no package).
        EXPECT_EQ(install_alone(not_a_package), 3);
        const auto settled = game_tree(game);
        const bool is_old = settled == old_tree, is_new = settled == new_tree;
        EXPECT_TRUE(is_old || is_new) << "after step " << step << ":\n"
                                      << tree_names(settled) << log();
        found_old += is_old;
        found_new += is_new;
        if (is_old) {
            ASSERT_EQ(install_alone(package), 0) << "after step " << step;
            EXPECT_EQ(game_tree(game), new_tree) << "after step " << step;
        }
    }
    std::printf("kill points covered: %zu (old version after %zu, new version after %zu)\n", points, found_old,
                found_new);
    EXPECT_GE(points, 20u);
    EXPECT_GE(found_old, 1u);
    EXPECT_GE(found_new, 1u);
}

}  // namespace
