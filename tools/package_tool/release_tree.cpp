/*
 * Reads a game folder into a game_tree and compares two such trees. read_game_tree runs
 * check_game_folder first, then walks every entry below the root. It keeps regular files (with
 * size and permission bits) and folders, refuses anything else, and sorts both lists.
 * compare_trees refuses a path that is a file on one side and a folder on the other, then merges
 * the two path-ordered file maps, reading contents through same_contents only when sizes match.
 * Its steps point into the files vectors of the trees passed in, so those trees must outlive the
 * difference and not be resized.
 */
#include "release_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "quelno/platform/file_handle.h"
#include "quelno/platform/shipped_files.h"
#include "quelno/utf8_path.h"

namespace brennamor::package_tool {

namespace fs = std::filesystem;

bool check_game_folder(const std::string& root, std::string& error) {
    namespace platform = quelno::platform;
    platform::file_status status;
    // Fails both when root cannot be read at all and when it is something other than a directory,
    // with the same message for both.
    if (!platform::status_of(root, status) || status.kind != platform::file_kind::directory) {
        error = root + " is not a folder";
        return false;
    }
    struct reserved_name {
        const char* name;
        const char* use;
    };
    static const reserved_name updaters_own[] = {
        {"downloads", "its download folder, where it keeps the packages it fetches"},
        {".brennamor_transactions", "where it keeps its file-transaction journals"},
    };
    for (const reserved_name& reserved : updaters_own) {
        const std::string path = root + "/" + reserved.name;
        std::error_code ec;
        // Not followed: a link of that name is refused as well.
        const fs::file_status entry = fs::symlink_status(quelno::utf8_path(path), ec);
        // A missing entry is the only case let through; any existing entry (folder, file or link)
        // is refused, and an entry whose status could not be read puts its error code into the
        // message instead.
        if (entry.type() == fs::file_type::not_found)
            continue;
        if (ec)
            error = "cannot read " + path + ": " + ec.message();
        else
            error = path + ": \"" + reserved.name + "\" at the top of a game folder is the updater's (" +
                    reserved.use + "), so a release cannot carry it; move it out of " + root;
        return false;
    }
    return true;
}

bool read_game_tree(const std::string& root, game_tree& tree, std::string& error) {
    tree = {};
    tree.root = root;
    if (!check_game_folder(root, error))
        return false;
    namespace platform = quelno::platform;
    platform::file_status status;
    std::error_code ec;
    const fs::path root_path = quelno::utf8_path(root);
    // directory_options::none leaves directory links unfollowed and stops on an unreadable
    // subfolder; errors come back through ec, which both the loop test and the check after the
    // loop read.
    fs::recursive_directory_iterator walk(root_path, fs::directory_options::none, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        const std::string path = quelno::utf8_string(walk->path());
        // Relative to root with '/' between parts, e.g. root/maps/a.pak gives maps/a.pak, the form
        // compare_trees matches paths by.
        const std::string relative = quelno::utf8_generic_string(walk->path().lexically_relative(root_path));
        if (!platform::status_of(path, status, false)) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (status.kind == platform::file_kind::directory) {
            tree.folders.push_back(relative);
        } else if (status.kind == platform::file_kind::file) {
            tree.files.push_back({relative, status.size, platform::shipped_permission_bits(path, status)});
        } else {
            error = path + " is " + platform::kind_of_special_entry(path) + ": a release carries only files and folders";
            return false;
        }
    }
    if (ec) {
        error = "cannot read the folder " + root + ": " + ec.message();
        return false;
    }
    // Iteration order is unspecified, so both lists are sorted; for folders this also puts each
    // parent before its children, since a path sorts before every longer path it prefixes.
    std::sort(tree.files.begin(), tree.files.end(),
              [](const tree_file& a, const tree_file& b) { return a.path < b.path; });
    std::sort(tree.folders.begin(), tree.folders.end());
    return true;
}

bool same_contents(const std::string& a, const std::string& b, std::string& error, bool& same) {
    std::ifstream first(quelno::utf8_path(a), std::ios::binary), second(quelno::utf8_path(b), std::ios::binary);
    if (!first || !second) {
        error = "cannot read " + (first ? b : a);
        return false;
    }
    constexpr std::size_t block = 1 << 20;
    std::vector<char> x(block), y(block);
    for (;;) {
        first.read(x.data(), block);
        second.read(y.data(), block);
        const std::streamsize got = first.gcount();
        // Different counts mean one file ended earlier: a 1 MiB file against a 2 MiB file reads 1
        // MiB from each, then 0 against 1 MiB, and is reported unequal with no error.
        if (got != second.gcount() || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(got)) != 0) {
            same = false;
            return true;
        }
        // eof is set only by a read that comes up short, so two equal 1 MiB files read one full
        // block each, then 0 bytes with both at eof, and same becomes true.
        if (got == 0 || first.eof() || second.eof()) {
            same = first.eof() == second.eof();
            if (first.bad() || second.bad()) {
                error = "cannot read " + (first.bad() ? a : b);
                return false;
            }
            return true;
        }
    }
}

bool compare_trees(const game_tree& old_tree, const game_tree& new_tree, tree_difference& difference,
                   std::string& error) {
    difference = {};
    // Folders go into sets and files into maps keyed by path, for lookups across the two trees; a
    // path listed twice keeps its last entry.
    const std::set<std::string> old_folders(old_tree.folders.begin(), old_tree.folders.end());
    const std::set<std::string> new_folders(new_tree.folders.begin(), new_tree.folders.end());
    std::map<std::string, const tree_file*> old_files, new_files;
    for (const tree_file& file : old_tree.files)
        old_files[file.path] = &file;
    for (const tree_file& file : new_tree.files)
        new_files[file.path] = &file;
    for (const auto& [path, file] : new_files)
        if (old_folders.count(path) != 0) {
            error = path + " is a folder in " + old_tree.root + " and a file in " + new_tree.root +
                    ": a delta cannot replace a folder by a file (rename one of them)";
            return false;
        }
    for (const auto& [path, file] : old_files)
        if (new_folders.count(path) != 0) {
            error = path + " is a file in " + old_tree.root + " and a folder in " + new_tree.root +
                    ": a delta cannot replace a file by a folder (rename one of them)";
            return false;
        }

    auto old_at = old_files.begin();
    auto new_at = new_files.begin();
    while (old_at != old_files.end() || new_at != new_files.end()) {
        // A merge over the two sorted maps, where the smaller path exists on one side only: with
        // old {a, c} and new {b, c}, a is removed, b is added, then c is compared.
        if (new_at == new_files.end() || (old_at != old_files.end() && old_at->first < new_at->first)) {
            difference.steps.push_back({file_change::removed, old_at->second, nullptr});
            ++old_at;
        } else if (old_at == old_files.end() || new_at->first < old_at->first) {
            difference.steps.push_back({file_change::added, nullptr, new_at->second});
            ++new_at;
        } else {
            const tree_file& before = *old_at->second;
            const tree_file& after = *new_at->second;
            // Sizes that differ settle it without reading; equal sizes go to same_contents, which
            // overwrites same with the result of the byte comparison.
            bool same = before.size == after.size;
            if (same && !same_contents(old_tree.root + "/" + before.path, new_tree.root + "/" + after.path, error, same))
                return false;
            // Different bytes make a changed step whatever the bits; equal bytes with different
            // permission bits make a mode_only step; equal in both only raise the count.
            if (!same)
                difference.steps.push_back({file_change::changed, &before, &after});
            else if (before.mode != after.mode)
                difference.steps.push_back({file_change::mode_only, &before, &after});
            else
                ++difference.unchanged_files;
            ++old_at;
            ++new_at;
        }
    }
    for (const std::string& folder : new_tree.folders)  // sorted: a parent comes before its children
        if (old_folders.count(folder) == 0)
            difference.created_folders.push_back(folder);
    // Walked in reverse sorted order, so children come before their parent and each folder is
    // removed after every folder inside it.
    for (auto folder = old_tree.folders.rbegin(); folder != old_tree.folders.rend(); ++folder)
        if (new_folders.count(*folder) == 0)
            difference.removed_folders.push_back(*folder);
    return true;
}

}  // namespace brennamor::package_tool
