#pragma once
// Install runs on packages that bpk makes from real folders, with every
// message, step and progress report the installer gives kept for the test.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/folder_table.h"
#include "package/package_installer.h"
#include "tests/support/temp_folder.h"

namespace installer_testing {

using namespace brennamor::package;

// Runs bpk with these arguments; its exit status.
int bpk(const std::vector<std::string>& arguments);

// The package CRC of bytes as the script's assert writes it.
std::string crc_hex(const std::string& bytes);

// Script lines joined with CR LF, the last one ended too.
std::string lines(const std::vector<std::string>& script);

class installer_test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes a package from the content folder and the script (files in script
    // order, or in the order of files_in_order when given).
    std::string make_package(const std::string& script, const std::vector<std::string>& files_in_order = {});
    package_install_error_code install(const std::string& script, const error_callback& retry = {},
                                       const patch_appliers& appliers = {});
    package_install_error_code install_package(const std::string& package, const error_callback& retry = {},
                                               const patch_appliers& appliers = {});

    bool has_error(const std::string& text) const;
    bool has_info(const std::string& text) const;
    std::string all_errors() const;

    test_support::temp_folder root;
    std::string content = root.make_folder("content");
    std::string app = root.make_folder("app");
    std::string tmp = root.make_folder("tmp");
    std::string updater_path = "/opt/brennamor/brennamor_updater";
    std::vector<std::string> errors;
    std::vector<std::string> infos;
    std::vector<progress_data> reports;
    progress_callback progress = [this](const progress_data& record) {
        reports.push_back(record);
        return true;
    };
    int packages = 0;
};

}  // namespace installer_testing
