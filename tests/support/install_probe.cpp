// install_probe PACKAGE APP_FOLDER TMP_FOLDER
//
// Installs a package with the real installer, its script run into APP_FOLDER
// ({app}) and TMP_FOLDER ({tmp}; the other folder variables name folders below
// it). Built for every system the installer runs on, so that a package made on
// one can be installed on another (scripts/windows-round-trip.sh). The
// signature is taken as valid: the packages it installs are unsigned test
// packages. Exit 0 on success, otherwise the installer's error code, and 2 for
// wrong usage; the installer's messages go to standard error.

#include <cstdio>
#include <string>

#include "package/folder_table.h"
#include "package/package_installer.h"
#include "package/package_report.h"

namespace {

using namespace brennamor::package;

quelno::crypt::error_status any_signature(const void*, unsigned, const void*, unsigned) {
    return quelno::crypt::signature_valid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: install_probe PACKAGE APP_FOLDER TMP_FOLDER\n", stderr);
        return 2;
    }
    const std::string app = argv[2], tmp = argv[3];
    set_error_message_callback([](const char* text) { std::fprintf(stderr, "error: %s\n", text); });
    const folder_table folders({app, tmp, tmp + "/startmenu", tmp + "/desktop", tmp + "/docs", tmp + "/uninstall",
                                "tester"},
                               argv[0]);
    const progress_callback progress = [](const progress_data&) { return true; };
    package_installer installer(&folders, &progress);
    const package_install_error_code result =
        installer.install(argv[1], [](unsigned) { return false; }, any_signature);
    if (result != installation_success)
        std::fprintf(stderr, "install_probe: %s failed with code %d\n", argv[1], static_cast<int>(result));
    return static_cast<int>(result);
}
