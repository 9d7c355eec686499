// Process entry: diagnostics first, then the one updater object and its action.

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "quelno/debug/check.h"
#include "quelno/debug/fatal.h"
#include "updater/debug_engine.h"
#include "updater/updater.h"

namespace {

// A way to check, on a user's machine too, that failures end as they should.
void run_diagnostics_self_test() {
    const char* test = std::getenv("BRENNAMOR_UPDATER_SELF_TEST");
    if (test == nullptr)
        return;
    if (std::strcmp(test, "check") == 0)
        QUELNO_CHECK(false, "self test: %s", test);
    else if (std::strcmp(test, "fatal") == 0)
        quelno::debug::fatal("self test: %s", test);
    else if (std::strcmp(test, "fpe") == 0)
        ::raise(SIGFPE);
}

}  // namespace

int main(int argc, char** argv) {
    quelno::debug::initialize_error_handlers();
    // A launcher that goes away must break the pipe, not end us.
    ::signal(SIGPIPE, SIG_IGN);
    brennamor_updater::preinitialize_debug();

    int exit_code = 0;
    {
        // The updater's many fixed buffers live on the heap, not the main thread's stack.
        auto updater = std::make_unique<brennamor_updater::updater>(argc, argv);
        run_diagnostics_self_test();
        exit_code = updater->execute();
    }
    return exit_code;
}
