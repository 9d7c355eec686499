#pragma once
// A game folder as a release sees it: its files with their sizes and
// permission bits, and its folders, by relative path ("/" between parts).
// Two such trees give the steps that turn one into the other.

#include <cstdint>
#include <string>
#include <vector>

namespace brennamor::package_tool {

struct tree_file {
    std::string path;
    std::uint64_t size = 0;
    unsigned mode = 0;  // permission bits (of 0777)
};

struct game_tree {
    std::string root;
    std::vector<tree_file> files;      // sorted by path
    std::vector<std::string> folders;  // sorted; every folder below the root, empty or not
};

// Whether root is a folder a release can be made from: refused when it holds,
// at its top, an entry (of any kind) named as the updater's own in a game
// folder, "downloads" (where it keeps the packages it fetches) or
// ".brennamor_transactions" (its file-transaction journals). The updater
// would take a shipped one for its own; a publisher's copy that holds one is
// an installed game, not a release. Cheap: it reads no more than the top.
bool check_game_folder(const std::string& root, std::string& error);

// Reads every entry below root, after check_game_folder. Symbolic links,
// devices, sockets and pipes are refused (error names the first one): an
// install script can carry only files and folders.
bool read_game_tree(const std::string& root, game_tree& tree, std::string& error);

// Whether the two files hold the same bytes.
bool same_contents(const std::string& a, const std::string& b, std::string& error, bool& same);

enum class file_change { added, changed, mode_only, removed };

struct tree_step {
    file_change change;
    const tree_file* old_file = nullptr;  // changed, mode_only, removed
    const tree_file* new_file = nullptr;  // added, changed, mode_only
};

struct tree_difference {
    std::vector<tree_step> steps;              // in path order; unchanged files have none
    std::vector<std::string> created_folders;  // in NEW only, parents first
    std::vector<std::string> removed_folders;  // in OLD only, deepest first
    std::uint64_t unchanged_files = 0;
};

// The steps from old_tree to new_tree. Refused: a path that is a file in one
// tree and a folder in the other (no transaction can swap the two).
bool compare_trees(const game_tree& old_tree, const game_tree& new_tree, tree_difference& difference,
                   std::string& error);

}  // namespace brennamor::package_tool
