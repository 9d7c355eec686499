// The uninstall action: the game's uninstall script runs on the I/O loop's
// thread, so the installer's reports need no posting. A failing script ends
// the process with its message, once the run's temporary folder is removed:
// the fatal exit runs no destructors, and the folder would stay behind.

#include "package/package_report.h"
#include "package/uninstall_script.h"
#include "quelno/debug/fatal.h"
#include "updater/log.h"
#include "updater/install_job.h"
#include "updater/part_context.h"

namespace brennamor_updater {

namespace package = brennamor::package;

void install_job::uninstall() {
    UPDATER_LOG_INFO("unsinstall");
    package::set_info_callback([this](package::info_messages_enum kind, const char* text) { on_package_info(kind, text); });
    package::set_error_message_callback([this](const char* text) { on_package_error(text); });
    std::string failure;
    const bool ran = package::run_uninstall_script(m_context.options().package_path.c_str(), folder_values(), failure);
    package::set_error_message_callback(nullptr);
    if (!ran) {
        remove_run_folder();
        quelno::debug::fatal("%s", failure.c_str());
    }
    if (m_context.state() != state_failed) {
        UPDATER_LOG_INFO("!updater state error");
        m_context.set_state(state_uninstalled);
    }
}

}  // namespace brennamor_updater
