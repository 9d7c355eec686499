/*
 * Counts the running processes of the updater's executable to tell whether another updater runs
 * beside this one.
 */
#include <chrono>
#include <thread>

#include "quelno/platform/process.h"
#include "updater/log.h"
#include "updater/updater.h"

namespace brennamor_updater {

bool two_updaters_running() {
    const int count = quelno::platform::count_processes_named(executable_name);
    // A negative count means the list could not be read: after five seconds the answer is no
    // second updater.
    if (count < 0) {
        UPDATER_LOG_INFO("cannot read the process list");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return false;
    }
    UPDATER_LOG_INFO("%d %s processes running", count, executable_name);
    return count > 1;
}

}  // namespace brennamor_updater
