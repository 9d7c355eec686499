// The run's own temporary folder: the scripts' {tmp}. Made after recovery,
// which may still need the folders killed runs left (a transaction's sources
// may lie in one), and before the action starts.

#include "quelno/debug/fatal.h"
#include "updater/log.h"
#include "updater/updater.h"

namespace brennamor_updater {

bool updater::prepare_run_folder() {
    if (m_action != action_update && m_action != action_full_update && m_action != action_install &&
        m_action != action_uninstall)
        return true;
    if (m_run_folder.exists())
        return true;
    if (const unsigned removed = quelno::platform::remove_abandoned_run_folders(m_temporary_folder))
        UPDATER_LOG_INFO("removed %u temporary folders that killed runs left in %s", removed,
                         m_temporary_folder.c_str());
    boost::system::error_code ec;
    if (m_run_folder.create(m_temporary_folder, ec)) {
        UPDATER_LOG_INFO("temporary folder of this run: %s", m_run_folder.path().c_str());
        return true;
    }
    // Every failure of the uninstall ends the process with its reason.
    if (m_action == action_uninstall)
        quelno::debug::fatal("cannot make a temporary folder in %s: %s", m_temporary_folder.c_str(),
                             ec.message().c_str());
    report_error("Cannot make a temporary folder in %s: %s", m_temporary_folder.c_str(), ec.message().c_str());
    set_state(state_failed);
    return false;
}

}  // namespace brennamor_updater
