// Actions and steps whose machinery is not part of this build yet. Each logs its
// name, says so, and ends the action as failed, so that a launcher sees a clear
// end instead of a run that hangs.

#include <boost/asio/post.hpp>

#include "updater/log.h"
#include "updater/updater.h"

namespace brennamor_updater {

namespace {
void not_built(updater& u, const char* name) {
    u.report_error("%s is not available in this build", name);
    u.set_state(state_failed);
}
}  // namespace

void updater::uninstall() {
    UPDATER_LOG_INFO("uninstall");
    not_built(*this, "uninstalling");
}

bool updater::copy() {
    UPDATER_LOG_INFO("copy");
    not_built(*this, "copying the updater");
    return false;
}

bool updater::create_shortcut() {
    UPDATER_LOG_INFO("create shortcut");
    UPDATER_LOG_ERROR("creating shortcuts is not available in this build");
    return false;
}

}  // namespace brennamor_updater
