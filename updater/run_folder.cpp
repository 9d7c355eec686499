// The run's own temporary folder: the scripts' {tmp}. Made after recovery,
// which may still need the folders killed runs left (a transaction's sources
// may lie in one), and before the action starts. A temporary folder that
// another user could rearrange is refused: see quelno/platform/run_folder.h.

#include "quelno/debug/fatal.h"
#include "updater/log.h"
#include "updater/install_job.h"
#include "updater/launcher_link.h"
#include "updater/part_context.h"

namespace brennamor_updater {

bool install_job::prepare_run_folder() {
    const update_action action = m_context.options().action;
    const std::string& temporary = m_context.options().temporary_folder;
    if (action != action_update && action != action_full_update && action != action_install &&
        action != action_uninstall)
        return true;
    if (m_run_folder.exists())
        return true;
    if (const unsigned removed = quelno::platform::remove_abandoned_run_folders(temporary))
        UPDATER_LOG_INFO("removed %u temporary folders that killed runs left in %s", removed, temporary.c_str());
    boost::system::error_code ec;
    quelno::platform::trust_verdict refusal;
    if (m_run_folder.create(temporary, ec, &refusal)) {
        UPDATER_LOG_INFO("temporary folder of this run: %s", m_run_folder.path().c_str());
        return true;
    }
    // Every failure of the uninstall ends the process with its reason. The
    // reason of a refusal comes first: the launcher's error text is short.
    if (!refusal.trusted()) {
        const std::string reason = quelno::platform::describe(refusal);
        if (action == action_uninstall)
            quelno::debug::fatal("refused temporary folder, which another user could rearrange (%s): %s",
                                 reason.c_str(), temporary.c_str());
        m_context.link().report_error("Refused temporary folder, which another user could rearrange (%s): %s",
                                      reason.c_str(), temporary.c_str());
    } else {
        if (action == action_uninstall)
            quelno::debug::fatal("cannot make a temporary folder in %s: %s", temporary.c_str(), ec.message().c_str());
        m_context.link().report_error("Cannot make a temporary folder in %s: %s", temporary.c_str(),
                                      ec.message().c_str());
    }
    m_context.set_state(state_failed);
    return false;
}

}  // namespace brennamor_updater
