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
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "package/crc.h"
#include "tests/support/commands.h"
#include "tests/support/file_tree.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_process;
using test_support::temp_folder;
using test_support::tree_of;

using tree = std::map<std::string, std::string>;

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
                // (The first kills come before each extracted file takes its
                // name, with no transaction yet to undo.)
                if (tree_of(app) == old_files && kill_at > static_cast<int>(names.size())) {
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

// Every file below folder with its permission bits, folders left out: a kill
// before the commit may leave the release's new folders, empty, beside the old files.
tree files_and_bits_of(const std::string& folder) {
    tree files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            const auto bits = static_cast<unsigned>(entry.status().permissions() & fs::perms::mask);
            files[fs::relative(entry.path(), folder).string()] = std::to_string(bits) + " " + read_file(entry.path());
        }
    return files;
}

// The same for a package of `bpk release`: patched, added, removed files and
// changed permission bits, in its one transaction.
TEST(install_crash, a_release_killed_at_any_step_leaves_the_old_game_or_the_new_one) {
    temp_folder root;
    const std::string old_game = root.make_folder("old"), new_game = root.make_folder("new");
    const std::string level = test_support::random_bytes(60000, 3);
    std::string changed = level;
    changed[30000] ^= 1;
    const auto put = [](const std::string& folder, const std::string& name, const std::string& bytes, mode_t mode) {
        fs::create_directories(fs::path(folder + "/" + name).parent_path());
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
        ::chmod((folder + "/" + name).c_str(), mode);
    };
    put(old_game, "same.dat", "unchanged", 0644);
    put(old_game, "data/level.dat", level, 0644);
    put(old_game, "run.sh", "#!/bin/sh\n", 0644);
    put(old_game, "old/gone.dat", "removed by the release", 0644);
    put(new_game, "same.dat", "unchanged", 0644);
    put(new_game, "data/level.dat", changed, 0644);
    put(new_game, "run.sh", "#!/bin/sh\n", 0755);
    put(new_game, "bin/tool", "#!/bin/sh\necho added\n", 0755);
    put(new_game, "readme.txt", "new", 0644);
    const std::string out = root / "release";
    // The helper takes any signature: a key of the test's own signs.
    const std::string key = root / "key.pem";
    ASSERT_EQ(std::system(("openssl genrsa -out '" + key + "' 2048 2>/dev/null").c_str()), 0);
    const std::string made = test_support::run_command(
        std::string("'") + BPK + "' release --name game --release-version 2 --old 1='" + old_game + "' --new '" +
        new_game + "' --key '" + key + "' --out '" + out + "' 2>&1");
    const std::string package = out + "/files/game-1-2.bpk";
    ASSERT_TRUE(fs::exists(package)) << made;
    ASSERT_NE(read_file(out + "/release.txt").find("level.dat (was 60000 bytes): apatch"), std::string::npos);

    const std::string app = root / "game", tmp = root / "tmp", documents = root.make_folder("Documents");
    const std::string not_a_package = root.make_file("not-a-package.bpk", "not a package");
    const std::string uninstaller = root.make_file("uninstall", "");
    const std::string count_file = root / "count";
    const tree old_files = files_and_bits_of(old_game), new_files = files_and_bits_of(new_game);
    // apatch patches run the apatch beside the installing program.
    const std::string helper_copy = root.make_folder("bin") + "/install_crash_helper";
    fs::copy_file(CRASH_HELPER, helper_copy);
    fs::copy_file(fs::path(UPDATER_PATH).parent_path() / "apatch", root / "bin/apatch");
    int old_results = 0, new_results = 0;
    for (int kill_at = 1;; ++kill_at) {
        fs::remove_all(app);
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        fs::copy(old_game, app, fs::copy_options::recursive);
        fs::remove(count_file);
        const int helper = run_process(
            {helper_copy, "install", package, app, tmp, std::to_string(kill_at), count_file});
        ASSERT_TRUE(helper == 128 + SIGKILL || helper == 0) << "kill point " << kill_at << ": helper ended with " << helper;
        run_process({UPDATER_PATH, "install", "/nowhere/" + std::string(19, 'p') + "/brennamor", not_a_package, app,
                     root.path(), root.path(), documents, uninstaller, "tester", tmp, "disable_pipe"},
                    {"HOME=" + root.path()});
        const tree now = files_and_bits_of(app);
        if (now == old_files) {
            ++old_results;
        } else {
            EXPECT_EQ(now, new_files) << "kill point " << kill_at << ": neither the old game nor the new one";
            ++new_results;
        }
        if (helper == 0) {
            EXPECT_EQ(now, new_files);
            EXPECT_FALSE(fs::exists(app + "/old")) << "the emptied folder stays";
            break;
        }
    }
    std::printf("release kill points: old game after %d, new game after %d\n", old_results, new_results);
    EXPECT_GE(old_results + new_results, 20);
    EXPECT_GT(old_results, 0);
    EXPECT_GT(new_results, 1);
}

// A patch and an extract that replace game files where they lie, outside any
// transaction: killed before either result takes its file's place, or after,
// each file is its old self or its new one, and the next start leaves no
// unfinished result behind in the game.
TEST(install_crash, a_patch_or_extract_in_place_killed_at_any_step_leaves_each_file_old_or_new_and_no_partial_file) {
    temp_folder root;
    const std::string old_data = test_support::random_bytes(300000, 11);
    std::string new_data = old_data;
    new_data.replace(1000, 5000, test_support::random_bytes(5000, 12));
    new_data += test_support::random_bytes(20000, 13);
    const std::string content = root.make_folder("content");
    root.make_file("old.bin", old_data);
    root.make_file("new.bin", new_data);
    ASSERT_EQ(run_process({BPATCH, "make", "bspatch", root / "old.bin", root / "new.bin", content + "/data.patch"}), 0);
    root.make_file("content/readme.txt", "new readme\n");
    char crc[16];
    std::snprintf(crc, sizeof crc, "%x", brennamor::package::package_crc(new_data.data(), new_data.size()));
    const std::string script = "extract( \"data.patch\", \"{tmp}/data.patch\" )\r\n"
                               "patch( \"bspatch\", \"{app}/data.bin\", \"{tmp}/data.patch\", \"{app}/data.bin\" )\r\n"
                               "assert( \"{app}/data.bin\", " + std::to_string(new_data.size()) + ", " + crc + " )\r\n"
                               "extract( \"readme.txt\", \"{app}/readme.txt\" )\r\n";
    const std::string package = root / "update.bpk";
    const std::string script_path = root.make_file("install.bsc", script);
    ASSERT_EQ(std::system((std::string("'") + BPK + "' make '" + package + "' --script '" + script_path + "' --from '" +
                           content + "' >/dev/null")
                              .c_str()),
              0);
    const std::string app = root / "game", tmp = root / "tmp", documents = root.make_folder("Documents");
    const std::string not_a_package = root.make_file("not-a-package.bpk", "not a package");
    const std::string uninstaller = root.make_file("uninstall", "");
    const std::string count_file = root / "count";
    int kill_points = 0;
    for (int kill_at = 1;; ++kill_at) {
        write_tree(app, {{"data.bin", old_data}, {"readme.txt", "old readme\n"}});
        write_tree(tmp, {});
        fs::remove(count_file);
        const int helper = run_process({CRASH_HELPER, "install", package, app, tmp, std::to_string(kill_at), count_file});
        ASSERT_TRUE(helper == 128 + SIGKILL || helper == 0) << "kill point " << kill_at << ": helper ended with " << helper;
        run_process({UPDATER_PATH, "install", "/nowhere/" + std::string(19, 'p') + "/brennamor", not_a_package, app,
                     root.path(), root.path(), documents, uninstaller, "tester", tmp, "disable_pipe"},
                    {"HOME=" + root.path()});
        const tree now = tree_of(app);
        EXPECT_EQ(now.size(), 2u) << "kill point " << kill_at << ": files left beside the game's";
        const auto data = now.find("data.bin");
        ASSERT_NE(data, now.end());
        EXPECT_TRUE(data->second == old_data || data->second == new_data) << "kill point " << kill_at;
        const auto readme = now.find("readme.txt");
        ASSERT_NE(readme, now.end());
        EXPECT_TRUE(readme->second == "old readme\n" || readme->second == "new readme\n") << "kill point " << kill_at;
        if (helper == 0) {
            EXPECT_TRUE(data->second == new_data);
            EXPECT_EQ(readme->second, "new readme\n");
            break;
        }
        ++kill_points;
    }
    // Before each of the three results takes its place: the patch file in the run folder, the patch, the readme.
    EXPECT_EQ(kill_points, 3);
}

}  // namespace
