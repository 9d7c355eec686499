// Process entry: diagnostics first, then the one updater object and its action.

#include <cstring>
#include <memory>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/fatal.h"
#include "quelno/platform/process.h"
#include "updater/debug_engine.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
    // A crashed process of ours asks a fresh one to name its stack frames.
    if (argc >= 2 && std::strcmp(argv[1], quelno::debug::symbolizer_argument) == 0)
        return quelno::debug::run_symbolizer(argc, argv);
    // Only this executable knows the symbolizer mode, so only its entry turns it on
    // (a test program that re-executed itself would run its tests instead).
    quelno::debug::set_symbolizer_executable(quelno::platform::running_image());
    quelno::debug::initialize_error_handlers();
    // A launcher that goes away must break the pipe, not end us.
    quelno::platform::ignore_broken_pipe_signal();
    brennamor_updater::preinitialize_debug();

    int exit_code = 0;
    {
        // On the heap: the main thread's stack is left to handlers and log calls.
        auto updater = std::make_unique<brennamor_updater::updater>(argc, argv);
        exit_code = updater->execute();
    }
    return exit_code;
}
