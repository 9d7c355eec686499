// The test PKI under wine, where neither the script's shell nor the openssl
// command can run: the build made it on the build host (TEST_PKI_FOLDER), anew
// at every build so that its certificates and CRL are current. Commands run by
// cmd.exe.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_pki.h"

#ifndef TEST_PKI_FOLDER
#error "TEST_PKI_FOLDER names the folder the build made the test PKI in"
#endif

namespace brennamor::testing {

int run(const std::string& command) {
    // cmd /c drops the first and the last quote of its line: the outer pair
    // keeps the command's own quoting.
    return std::system(("\"" + command + "\"").c_str());
}

const std::string& test_pki_folder() {
    static const std::string folder = [] {
        EXPECT_TRUE(std::filesystem::exists(std::string(TEST_PKI_FOLDER) + "/store_good.p7b"))
            << "the build made no test PKI in " << TEST_PKI_FOLDER;
        return std::string(TEST_PKI_FOLDER);
    }();
    return folder;
}

}  // namespace brennamor::testing
