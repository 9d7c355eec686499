// Installs a package and kills itself with SIGKILL at the n-th durable step of
// its file transactions (each journal write, the middle of each journal write,
// each rename, the journal's removal). With n beyond the last step the install
// runs to its end; the count of steps is written to a file either way.
//
//   install_crash_helper PACKAGE APP_FOLDER TEMP_FOLDER KILL_AT COUNT_FILE

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "package/folder_table.h"
#include "package/package_installer.h"
#include "quelno/platform/file_transaction.h"

namespace {

long kill_at = 0;
long reached = 0;

quelno::crypt::error_status accept(const void*, unsigned, const void*, unsigned) {
    return quelno::crypt::signature_valid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: install_crash_helper PACKAGE APP_FOLDER TEMP_FOLDER KILL_AT COUNT_FILE\n", stderr);
        return 2;
    }
    kill_at = std::strtol(argv[4], nullptr, 10);
    quelno::platform::set_transaction_fault_hook([](quelno::platform::transaction_step) {
        if (++reached == kill_at)
            ::kill(::getpid(), SIGKILL);
    });
    using namespace brennamor::package;
    const folder_table folders({argv[2], argv[3], "", "", "", "", "tester"}, "/nowhere/brennamor_updater");
    package_installer installer(&folders, nullptr);
    const package_install_error_code result = installer.install(argv[1], {}, accept);
    if (std::FILE* count = std::fopen(argv[5], "w")) {
        std::fprintf(count, "%ld\n", reached);
        std::fclose(count);
    }
    return result == installation_success ? 0 : 1;
}
