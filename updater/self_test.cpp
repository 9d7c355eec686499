#include "updater/self_test.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "quelno/debug/check.h"
#include "quelno/debug/fatal.h"
#include "updater/log.h"

namespace brennamor_updater {

void run_self_test_if_asked() {
    const char* test = std::getenv("BRENNAMOR_UPDATER_SELF_TEST");
    if (test == nullptr)
        return;
    UPDATER_LOG_INFO("self test: %s", test);
    if (std::strcmp(test, "check") == 0)
        QUELNO_CHECK(false, "self test: %s", test);
    else if (std::strcmp(test, "fatal") == 0)
        quelno::debug::fatal("self test: %s", test);
    else if (std::strcmp(test, "fpe") == 0)
        ::raise(SIGFPE);
}

}  // namespace brennamor_updater
