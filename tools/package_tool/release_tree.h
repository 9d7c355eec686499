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

// Reads every entry below root. Symbolic links, devices, sockets and pipes are
// refused (error names the first one): an install script can carry only files
// and folders. The updater's own entries at the top (its downloads folder and
// its transaction journals) are not part of a game and are skipped.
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
