#pragma once
#include <string>

namespace brennamor_updater {

// Settles the file transactions that an earlier run for this game left
// unfinished (it was killed, or the machine went down): a commit under way is
// finished, anything else is undone. Runs before the action touches the game's
// folder, and logs what it did.
void recover_file_transactions(const std::string& app_folder);

}  // namespace brennamor_updater
