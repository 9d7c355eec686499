// The steps between two game folders: what changed, by bytes or by bits, which
// folders come and go, and what a release refuses.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "release_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace brennamor::package_tool;

// Each test gets an empty old folder and new folder under a temporary root named with the process
// id, so separate test processes do not share one. TearDown removes the whole root.
struct folders : testing::Test {
    std::string root = fs::temp_directory_path() / ("release-tree-" + std::to_string(::getpid()));
    std::string old_folder = root + "/old", new_folder = root + "/new";
    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(old_folder);
        fs::create_directories(new_folder);
    }
    void TearDown() override { fs::remove_all(root); }
    // Makes the parent folders first, writes the bytes, then sets the mode explicitly, since a
    // file made through ofstream gets a mode that depends on the umask.
    static void put(const std::string& folder, const std::string& name, const std::string& bytes, mode_t mode = 0644) {
        fs::create_directories(fs::path(folder + "/" + name).parent_path());
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
        ::chmod((folder + "/" + name).c_str(), mode);
    }
    // They stay alive after compare returns, because steps_text reads paths through the pointers
    // held in the steps.
    game_tree before, after;  // the steps point into them
    // && stops at the first step that fails, leaving that step's message in error.
    bool compare(tree_difference& difference, std::string& error) {
        return read_game_tree(old_folder, before, error) && read_game_tree(new_folder, after, error) &&
               compare_trees(before, after, difference, error);
    }
};

// Prints one line per step: the change name, then the path. names is indexed by the change's enum
// value, so its order must match that enum. A removed file has no new_file, so its path comes from
// old_file.
std::string steps_text(const tree_difference& difference) {
    static const char* const names[] = {"added", "changed", "mode", "removed"};
    std::string text;
    for (const tree_step& step : difference.steps)
        text += std::string(names[static_cast<int>(step.change)]) + " " +
                (step.new_file != nullptr ? step.new_file->path : step.old_file->path) + "\n";
    return text;
}

TEST_F(folders, files_are_compared_by_bytes_and_bits_and_folders_come_and_go_in_order) {
    put(old_folder, "same", "same bytes");
    put(new_folder, "same", "same bytes");
    // 3 << 20 is 3 MiB. The differing byte sits at 2 MiB + 7, so a check of size alone, or of the
    // first block alone, would find no change.
    put(old_folder, "edited", std::string(3 << 20, 'a'));  // equal sizes, one byte apart past the first block
    put(new_folder, "edited", std::string(3 << 20, 'a').replace((2 << 20) + 7, 1, "b"));
    put(old_folder, "bits", "x", 0644);
    put(new_folder, "bits", "x", 0755);
    put(old_folder, "old/deep/gone", "g");
    put(new_folder, "fresh/new", "n");
    fs::create_directories(new_folder + "/empty/inner");
    // Named as the updater's own, but below the top: the game's.
    put(old_folder, "data/downloads/x", "the game's");
    put(new_folder, "data/downloads/x", "the game's");
    put(new_folder, "data/.brennamor_transactions", "the game's too");
    tree_difference difference;
    std::string error;
    ASSERT_TRUE(compare(difference, error)) << error;
    // Steps come in path order: "bits", "data/.brennamor_transactions", "edited", "fresh/new",
    // "old/deep/gone". The two files "same" and "data/downloads/x" are unchanged.
    EXPECT_EQ(steps_text(difference),
              "mode bits\nadded data/.brennamor_transactions\nchanged edited\nadded fresh/new\nremoved old/deep/gone\n");
    EXPECT_EQ(difference.unchanged_files, 2u);
    // Created folders are listed parent first and removed folders child first, the orders in which
    // they can be made and deleted. "data" is in both trees, so it appears in neither list.
    EXPECT_EQ(difference.created_folders, (std::vector<std::string>{"empty", "empty/inner", "fresh"}));
    EXPECT_EQ(difference.removed_folders, (std::vector<std::string>{"old/deep", "old"}));
}

// The updater keeps its packages and journals there: any entry of those names
// at the top, whatever its kind, makes the folder one a release cannot be made from.
TEST_F(folders, the_updaters_own_entries_at_the_top_are_refused_by_name) {
    put(new_folder, "game.dat", "g");
    std::string error;
    ASSERT_TRUE(check_game_folder(new_folder, error)) << error;
    const std::string entries[] = {"downloads", ".brennamor_transactions"};
    for (const std::string& name : entries) {
        const std::string path = new_folder + "/" + name;
        // Four kinds of entry under the reserved name: a folder holding a package, an empty
        // folder, a plain file, and a symbolic link to nothing. Each one is removed before the
        // next is made.
        const std::function<void()> kinds[] = {
            [&] { put(new_folder, name + "/game-1.0-1.1.bpk", "a package"); },
            [&] { fs::create_directory(path); },
            [&] { put(new_folder, name, "a file"); },
            [&] { fs::create_symlink("nowhere", path); },
        };
        for (const auto& make : kinds) {
            // Subtracting the array start from make's address gives index 0 to 3 for the trace.
            SCOPED_TRACE(name + " as kind " + std::to_string(&make - kinds));
            make();
            error.clear();
            EXPECT_FALSE(check_game_folder(new_folder, error));
            EXPECT_NE(error.find(path + ": \"" + name + "\" at the top of a game folder is the updater's"),
                      std::string::npos)
                << error;
            game_tree tree;
            EXPECT_FALSE(read_game_tree(new_folder, tree, error));
            EXPECT_NE(error.find(path), std::string::npos) << error;
            fs::remove_all(path);
        }
    }
    // A path that names a file rather than a folder is refused as well.
    EXPECT_FALSE(check_game_folder(new_folder + "/game.dat", error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos) << error;
}

TEST_F(folders, links_special_files_and_a_file_turned_folder_are_refused) {
    std::string error;
    tree_difference difference;
    put(old_folder, "thing", "a file");
    // "thing" is a file in the old tree and a folder in the new one, so compare must fail instead
    // of producing steps.
    put(new_folder, "thing/inside", "now a folder");
    EXPECT_FALSE(compare(difference, error));
    EXPECT_NE(error.find("thing is a file in"), std::string::npos) << error;

    fs::remove_all(new_folder + "/thing");
    // The link points outside the tree and is refused for being a link, whatever its target.
    fs::create_symlink("/etc/passwd", new_folder + "/link");
    EXPECT_FALSE(compare(difference, error));
    EXPECT_NE(error.find("link is a symbolic link"), std::string::npos) << error;

    fs::remove(new_folder + "/link");
    // mkfifo makes a named pipe, a special file the comparison must refuse.
    ASSERT_EQ(::mkfifo((new_folder + "/pipe").c_str(), 0600), 0);
    EXPECT_FALSE(compare(difference, error));
    EXPECT_NE(error.find("is a pipe"), std::string::npos) << error;
}

}  // namespace
