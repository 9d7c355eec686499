#pragma once
// A whole release from game folders: for every older version a delta package
// that turns exactly that version's folder into the new one, a full package
// that installs the new folder onto any folder, each signed and with its
// .torrent, the update server's release.conf and a report for people.
//
//   OUT/files/GAME-OLD-NEW.bpk (+ .torrent)   one per older version
//   OUT/files/GAME-NEW-full.bpk (+ .torrent)
//   OUT/release.conf                         latest_version, the full package, and per old version its delta
//   OUT/release.txt                          per package and file: what was chosen, and the sizes
//   OUT/scripts/*.bsc                        each package's install script, for review

#include <string>
#include <utility>
#include <vector>

namespace brennamor::package_tool {

struct release_options {
    std::string name;                                             // GAME, in the packages' names
    std::string new_folder;
    std::string version;                                          // the release's version
    std::vector<std::pair<std::string, std::string>> old_folders;  // version, folder
    std::string key;                                              // the publisher's key (PEM)
    std::string out;
    std::vector<std::string> trackers;
    std::string web_seed_base;  // the packages' web seed: this + the package's file name
    unsigned jobs = 0;          // 0: every core
    std::size_t folder_room = 64;  // the longest game folder path every install line must allow for
};

// False with a reason; what was written for the release goes again then, and
// so do the folders made for it that are left empty. Game folders that hold
// the updater's own entries (check_game_folder) are refused before anything.
bool make_release(const release_options& options, std::string& error);

// Whether text can name a version or a game in file names and the update server's answers.
bool is_release_word(const std::string& text);

}  // namespace brennamor::package_tool
