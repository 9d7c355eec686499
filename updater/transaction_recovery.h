#pragma once
#include <string>

namespace brennamor_updater {

// Settles the file transactions that an earlier run for this game left
// unfinished (it was killed, or the machine went down): a commit under way is
// finished, anything else is undone. Runs before the action touches the game's
// folder, and logs what it did. The seed action keeps only the downloads
// folder (APP_FOLDER/downloads); the game's folder is then its parent. Then
// removes the unfinished results (TARGET.partial-XXXXXX) that killed runs left.
// Nothing to do when the action names no game folder.
void recover_file_transactions(const std::string& app_folder, const std::string& downloads_folder);

}  // namespace brennamor_updater
