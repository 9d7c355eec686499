// Kills itself with SIGKILL at the n-th durable step of file transactions
// (each journal write, the middle of each journal write, each rename, the
// journal's removal). With n beyond the last step it runs to its end; the
// count of steps is written to a file either way.
//
//   install_crash_helper install PACKAGE APP_FOLDER TEMP_FOLDER KILL_AT COUNT_FILE
//     installs the package with {tmp} a run folder of its own in TEMP_FOLDER,
//     as the updater does (a killed run leaves that folder behind);
//   install_crash_helper recover APP_FOLDER KILL_AT COUNT_FILE
//     settles the journals a killed install left, as the updater's start does.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/folder_table.h"
#include "package/package_installer.h"
#include "package/package_report.h"
#include "package/patch_appliers.h"
#include "quelno/platform/file_transaction.h"
#include "quelno/platform/run_folder.h"

namespace {

long kill_at = 0;
long reached = 0;

quelno::crypt::error_status accept(const void*, unsigned, const void*, unsigned) {
    return quelno::crypt::signature_valid;
}

void write_count(const char* path) {
    if (std::FILE* count = std::fopen(path, "w")) {
        std::fprintf(count, "%ld\n", reached);
        std::fclose(count);
    }
}

int install(const char* package, const char* app, const char* temp) {
    using namespace brennamor::package;
    quelno::platform::run_folder run;
    boost::system::error_code error;
    if (!run.create(temp, error))
        return 3;
    const folder_table folders({app, run.path(), "", "", "", "", "tester"}, "/nowhere/brennamor_updater");
    package_installer installer(&folders, nullptr, builtin_patch_appliers());
    set_error_message_callback([](const char* text) { std::fprintf(stderr, "install_crash_helper: %s\n", text); });
    return installer.install(package, {}, accept) == installation_success ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool installing = argc == 7 && std::strcmp(argv[1], "install") == 0;
    const bool recovering = argc == 5 && std::strcmp(argv[1], "recover") == 0;
    if (!installing && !recovering) {
        std::fputs("usage: install_crash_helper install PACKAGE APP_FOLDER TEMP_FOLDER KILL_AT COUNT_FILE\n"
                   "       install_crash_helper recover APP_FOLDER KILL_AT COUNT_FILE\n",
                   stderr);
        return 2;
    }
    kill_at = std::strtol(argv[installing ? 5 : 3], nullptr, 10);
    quelno::platform::set_transaction_fault_hook([](quelno::platform::transaction_step) {
        if (++reached == kill_at)
            ::kill(::getpid(), SIGKILL);
    });
    int result = 0;
    if (installing) {
        result = install(argv[2], argv[3], argv[4]);
    } else {
        const quelno::platform::transaction_recovery recovery = quelno::platform::recover_file_transactions(argv[2]);
        result = recovery.failed == 0 && recovery.refused.empty() ? 0 : 1;
    }
    write_count(argv[installing ? 6 : 4]);
    return result;
}
