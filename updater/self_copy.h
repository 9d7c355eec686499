#pragma once
// The pieces of the copy action: the updater, its launcher, the crash-reporter
// library and apatch put into a temporary folder beside the game, so that the
// launcher can run the updater from there while the game's own files change.

#include <string>

namespace brennamor_updater {

inline constexpr unsigned copy_attempts = 64;

// The folder that holds executable_path and the temporary folder: the path cut
// at its last "/" four times, "/temp" after the fourth cut. False when the
// path has fewer than four "/".
bool copy_folders(const std::string& executable_path, std::string& source, std::string& temporary);

// True when folder + "/apatch" is a file that can be opened for reading.
bool apatch_exists(const std::string& folder);

// Copies source_folder + name to destination_folder + name (name starts with
// "/"). A destination on the same file system with the source's mode, size and
// modification time (to the nanosecond) is the same file and is left alone.
// Otherwise up to 64 attempts, 100 ms apart, each written beside the
// destination and renamed over it (a running updater there keeps its old file).
// The destination folder is not created.
bool copy_file(const std::string& source_folder, const std::string& destination_folder, const char* name);

}  // namespace brennamor_updater
