/*
 * Provides helpers and the installer_test fixture for the installer tests. bpk runs the packaging
 * tool as a child program, and make_package drives its make command from a numbered script file,
 * plus an optional file-order list, written into the temporary root. install_package runs
 * package_installer on the result, using a folder table built from the fixture's folders and a
 * signature check that reports every package valid. SetUp routes the library's error and info
 * callbacks into the fixture's lists, which has_error, has_info and all_errors search. TearDown
 * resets both callbacks so no later test writes into a destroyed fixture.
 */
#include "installer_fixture.h"

#include <cstdio>

#include "package/crc.h"
#include "package/package_report.h"
#include "tests/support/program_run.h"

namespace installer_testing {

namespace {
// Ignores both buffers and returns signature_valid, so the signature check never stops a test
// install.
quelno::crypt::error_status accept(const void*, unsigned, const void*, unsigned) {
    return quelno::crypt::signature_valid;
}
}  // namespace

int bpk(const std::vector<std::string>& arguments) {
    // The tool's path, BPK, goes first, followed by the arguments as given.
    std::vector<std::string> line{BPK};
    line.insert(line.end(), arguments.begin(), arguments.end());
    const test_support::program_result result = test_support::run_program(line);
    // A status of -1 is expected only when the program could not be run. Its captured output goes
    // into the failure message.
    EXPECT_NE(result.status, -1) << result.output;
    return result.status;
}

std::string crc_hex(const std::string& bytes) {
    char text[16];
    // %x writes lower-case hex without leading zeros, the form the tests put into an assert line.
    std::snprintf(text, sizeof text, "%x", package_crc(bytes.data(), bytes.size()));
    return text;
}

std::string lines(const std::vector<std::string>& script) {
    std::string text;
    for (const std::string& line : script)
        text += line + "\r\n";
    return text;
}

void installer_test::SetUp() {
    set_error_message_callback([this](const char* text) { errors.emplace_back(text); });
    set_info_callback([this](info_messages_enum kind, const char* text) {
        // Stored as the kind's text, a colon and a blank, then the message, for example "extract:
        // {app}\a.txt". This is the exact form has_info compares against.
        infos.push_back(std::string(info_message_text(kind)) + ": " + text);
    });
}

void installer_test::TearDown() {
    set_error_message_callback({});
    set_info_callback({});
}

std::string installer_test::make_package(const std::string& script, const std::vector<std::string>& files_in_order) {
    // Each call takes a new number, so several packages in one test never overwrite each other's
    // script, list or package file.
    const std::string number = std::to_string(++packages);
    const std::string script_path = root.make_file("script" + number + ".bsc", script);
    const std::string package = root / ("p" + number + ".bpk");
    std::vector<std::string> arguments{"make", package, "--script", script_path, "--from", content};
    if (!files_in_order.empty()) {
        std::string list;
        // The order list holds one name per LF-ended line.
        for (const std::string& name : files_in_order)
            list += name + "\n";
        arguments.insert(arguments.end(), {"--files", root.make_file("files" + number + ".txt", list)});
    }
    EXPECT_EQ(bpk(arguments), 0) << package;
    return package;
}

package_install_error_code installer_test::install(const std::string& script, const error_callback& retry,
                                                   const patch_appliers& appliers) {
    return install_package(make_package(script), retry, appliers);
}

package_install_error_code installer_test::install_package(const std::string& package, const error_callback& retry,
                                                           const patch_appliers& appliers) {
    const folder_table folders({app, tmp, root / "startmenu", root / "desktop", root / "docs", root / "uninstall",
                                "tester"},
                               updater_path);
    package_installer installer(&folders, &progress, appliers);
    return installer.install(package.c_str(), retry, accept);
}

bool installer_test::has_error(const std::string& text) const {
    for (const std::string& error : errors)
        if (error == text)
            return true;
    return false;
}

bool installer_test::has_info(const std::string& text) const {
    for (const std::string& info : infos)
        if (info == text)
            return true;
    return false;
}

std::string installer_test::all_errors() const {
    std::string text;
    for (const std::string& error : errors)
        text += error + "\n";
    return text;
}

}  // namespace installer_testing
