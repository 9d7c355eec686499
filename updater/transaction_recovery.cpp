/*
 * Settles the file transactions in the game's folder, then removes the partial files that killed
 * runs left behind, logging each count. game_folder_of picks the folder: the given app folder if
 * set, otherwise the parent of a downloads folder that ends in "/downloads". Recovery must run
 * first, because a partial file is only litter once no journal can still finish it.
 */
#include "updater/transaction_recovery.h"

#include <string>

#include "quelno/platform/file_transaction.h"
#include "quelno/platform/replacing_file.h"
#include "updater/log.h"

namespace brennamor_updater {

namespace {

// Example: app "" and downloads "/g/downloads" give "/g". A downloads folder of exactly
// "/downloads" is too short and returns the empty app folder.
std::string game_folder_of(const std::string& app_folder, const std::string& downloads_folder) {
    static const std::string downloads = "/downloads";
    if (!app_folder.empty() || downloads_folder.size() <= downloads.size() ||
        downloads_folder.compare(downloads_folder.size() - downloads.size(), downloads.size(), downloads) != 0)
        return app_folder;
    return downloads_folder.substr(0, downloads_folder.size() - downloads.size());
}

}  // namespace

void recover_file_transactions(const std::string& app_folder_given, const std::string& downloads_folder) {
    const std::string app_folder = game_folder_of(app_folder_given, downloads_folder);
    // No folder could be found, so there is nothing to recover and nothing is logged.
    if (app_folder.empty())
        return;
    const quelno::platform::transaction_recovery result = quelno::platform::recover_file_transactions(app_folder);
    // Logs only when recovery actually finished or undid something, so a clean start stays quiet.
    if (result.finished + result.undone > 0)
        UPDATER_LOG_INFO("interrupted file transactions in %s: %u commits finished, %u transactions undone (%u moves)",
                         app_folder.c_str(), result.finished, result.undone, result.moves);
    if (result.busy > 0)
        UPDATER_LOG_WARNING("%u file transactions in %s belong to a running process: left alone", result.busy,
                            app_folder.c_str());
    // Each refused journal is logged with its reason.
    for (const auto& [journal, why] : result.refused)
        UPDATER_LOG_ERROR("file transaction journal %s left alone: %s", journal.c_str(), why.c_str());
    if (result.failed > 0)
        UPDATER_LOG_ERROR("%u interrupted file transactions in %s could not be settled (%s): tried again next start",
                          result.failed, app_folder.c_str(), result.first_error.message().c_str());
    // A result written beside its target (a patch in place, an extracted
    // file) that its run did not live to rename: no journal names one, so
    // once recovery is done they are only litter.
    if (const unsigned removed = quelno::platform::remove_abandoned_partial_files(app_folder))
        UPDATER_LOG_INFO("removed %u unfinished files that killed runs left in %s", removed, app_folder.c_str());
}

}  // namespace brennamor_updater
