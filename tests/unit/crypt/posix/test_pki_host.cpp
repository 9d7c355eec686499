// The test PKI where the tests run on the build's own system: made once per
// test process by make_test_pki.sh; commands run by /bin/sh.

#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "quelno/crypt/verify_sign.h"
#include "test_pki.h"

#ifndef TEST_PKI_SCRIPT
#error "TEST_PKI_SCRIPT names make_test_pki.sh"
#endif

namespace brennamor::testing {

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string& test_pki_folder() {
    static const std::string folder = [] {
        std::string made = make_temp_folder("brennamor-pki");
        const int status = run(std::string("'") + TEST_PKI_SCRIPT + "' '" + made + "' '" +
                               quelno::crypt::publisher_subject() + "'");
        EXPECT_EQ(status, 0) << "the test PKI could not be made";
        return made;
    }();
    return folder;
}

}  // namespace brennamor::testing
