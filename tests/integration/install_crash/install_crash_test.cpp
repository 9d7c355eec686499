// Crash safety of transacted moves, from outside: an install that moves five
// files from its run folder into the game's folder in one transaction is
// killed at each durable step in turn; recovery of what it left is killed at
// each of its own steps too; the updater is then started for the same game
// folder, which must hold exactly the old files or exactly the new ones, byte
// for byte, with the killed run's folder gone.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_process;
using test_support::temp_folder;

using tree = std::map<std::string, std::string>;

// Every entry below folder, hidden ones included; folders read "<folder>".
tree tree_of(const std::string& folder) {
    tree entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries[fs::relative(entry.path(), folder).string()] =
            entry.is_regular_file() ? read_file(entry.path().string()) : "<folder>";
    return entries;
}

void write_tree(const std::string& folder, const tree& files) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, contents] : files) {
        if (contents == "<folder>") {
            fs::create_directories(folder + "/" + name);
            continue;
        }
        fs::create_directories(fs::path(folder + "/" + name).parent_path());
        std::FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(contents.data(), 1, contents.size(), file);
        std::fclose(file);
    }
}

TEST(install_crash, a_kill_at_any_step_leaves_the_old_files_or_the_new_ones_after_a_restart) {
    temp_folder root;
    const std::vector<std::string> names = {"game.bin", "data/level1.dat", "data/level2.dat", "readme.txt", "new.dat"};
    tree old_files = {{"keep.txt", "untouched"}};
    tree new_files = old_files;
    tree sources;
    std::string script;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string contents = "version 2 of " + names[i] + std::string(1000 * (i + 1), char('a' + i));
        if (names[i] != "new.dat")
            old_files[names[i]] = "version 1 of " + names[i];
        new_files[names[i]] = contents;
        const std::string staged = "staged" + std::to_string(i);
        sources[staged] = contents;
        root.make_file("content/" + names[i], contents);
        // Package names use the script's separator, a backslash, written doubled in quotes.
        std::string package_name;
        for (const char c : names[i])
            package_name += c == '/' ? std::string("\\\\") : std::string(1, c);
        script += "extract( \"" + package_name + "\", \"{tmp}\\\\" + staged + "\" )\r\n";
    }
    old_files["data"] = "<folder>";
    new_files["data"] = "<folder>";
    script += "start_transaction( \"update\" )\r\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        script += "move_transacted( \"update\", \"{tmp}\\\\staged" + std::to_string(i) + "\", \"{app}/" + names[i] +
                  "\" )\r\n";
    script += "commit_transaction( \"update\" )\r\n";
    const std::string package = root / "update.bpk";
    const std::string script_path = root.make_file("install.bsc", script);
    const std::string make = std::string("'") + BPK + "' make '" + package + "' --script '" + script_path +
                             "' --from '" + root / "content" + "' >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    const std::string app = root / "game";
    const std::string tmp = root / "tmp";
    const std::string documents = root.make_folder("Documents");
    const std::string not_a_package = root.make_file("not-a-package.bpk", "not a package");
    const std::string uninstaller = root.make_file("uninstall", "");
    const std::string pipe_name = "/nowhere/" + std::string(19, 'p') + "/brennamor";
    const std::vector<std::string> environment = {"HOME=" + root.path(), "XDG_DOCUMENTS_DIR=" + documents};
    const std::string count_file = root / "count";

    // The install killed at its kill_at-th step; true when it was killed.
    const auto install_killed_at = [&](int kill_at) {
        write_tree(app, old_files);
        write_tree(tmp, {});
        fs::remove(count_file);
        const int helper = run_process({CRASH_HELPER, "install", package, app, tmp, std::to_string(kill_at), count_file});
        EXPECT_TRUE(helper == 128 + SIGKILL || helper == 0) << "kill point " << kill_at << ": helper ended with " << helper;
        return helper == 128 + SIGKILL;
    };
    // The files of the run folder the killed install left in tmp, by name.
    const auto staged_sources = [&] {
        tree files;
        for (const auto& [name, contents] : tree_of(tmp))
            if (contents != "<folder>")
                files[fs::path(name).filename().string()] = contents;
        return files;
    };

    int kill_points = 0;
    int old_results = 0;
    int new_results = 0;
    int recoveries_logged = 0;
    int recovery_kill_points = 0;
    for (int kill_at = 1;; ++kill_at) {
        const bool killed = install_killed_at(kill_at);
        // Recovery itself killed at each of its steps in turn, and then
        // recovery run whole: the updater's start must still settle it.
        for (int recovery_kill = 1; killed; ++recovery_kill) {
            if (recovery_kill > 1)
                install_killed_at(kill_at);
            fs::remove(count_file);
            const int recovering =
                run_process({CRASH_HELPER, "recover", app, std::to_string(recovery_kill), count_file});
            if (recovering != 128 + SIGKILL) {
                EXPECT_EQ(recovering, 0) << "kill point " << kill_at;
                // Undone means undone: the staged sources are back where they were.
                if (tree_of(app) == old_files) {
                    EXPECT_EQ(staged_sources(), sources) << "kill point " << kill_at;
                }
                break;
            }
            ++recovery_kill_points;
            run_process({UPDATER_PATH, "install", pipe_name, not_a_package, app, root.path(), root.path(), documents,
                         uninstaller, "tester", tmp, "disable_pipe"},
                        environment);
            const tree now = tree_of(app);
            EXPECT_TRUE(now == old_files || now == new_files)
                << "kill point " << kill_at << ", recovery killed at " << recovery_kill;
        }
        if (killed)
            install_killed_at(kill_at);

        // The updater's start for this game settles what the kill left.
        run_process({UPDATER_PATH, "install", pipe_name, not_a_package, app, root.path(), root.path(), documents,
                     uninstaller, "tester", tmp, "disable_pipe"},
                    environment);
        if (read_file(documents + "/brennamor/brennamor_updater_tester.log").find("interrupted file transactions") !=
            std::string::npos)
            ++recoveries_logged;

        const tree now = tree_of(app);
        if (now == old_files) {
            ++old_results;
        } else {
            EXPECT_EQ(now, new_files) << "kill point " << kill_at << ": neither the old set nor the new one";
            ++new_results;
        }
        // The folder the killed run staged in went once recovery was done with it.
        EXPECT_TRUE(tree_of(tmp).empty()) << "kill point " << kill_at;
        if (!killed) {
            EXPECT_EQ(now, new_files);
            EXPECT_EQ(std::stoi(read_file(count_file)), kill_at - 1);
            break;
        }
        ++kill_points;
    }
    std::printf("kill points exercised: %d (old set after %d, new set after %d, recovery logged %d times), "
                "recovery killed at %d points\n",
                kill_points, old_results, new_results, recoveries_logged, recovery_kill_points);
    // Staging of five moves and their commit: well over twenty steps, some on each side of the decision.
    EXPECT_GE(kill_points, 25);
    EXPECT_GT(old_results, 0);
    EXPECT_GT(new_results, 1);
    EXPECT_GT(recoveries_logged, 0);
    EXPECT_GT(recovery_kill_points, kill_points);
}

}  // namespace
