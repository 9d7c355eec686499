// A child for the crash tests: installs the error handlers and a log callback
// that prints every line as "CHANNEL|IS_ERROR|RAW|TEXT", then fails as told:
//   debug_crash_child check|null|throw|stack

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/check.h"
#include "quelno/debug/fatal.h"
#include "quelno/debug/report.h"

namespace {

void print_line(const char* channel, bool is_error, bool raw, const char* text) {
    std::printf("%s|%d|%d|%s\n", channel, is_error ? 1 : 0, raw ? 1 : 0, text);
    std::fflush(stdout);
}

// Read at run time, so that the compiler cannot see the write is through null.
int* volatile g_target = nullptr;

// Not inlined, so that its frame is on the stack the handlers print.
__attribute__((noinline)) void write_through_null() { *g_target = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 100;
    quelno::debug::log_callback.store(print_line);
    quelno::debug::initialize_error_handlers();
    const char* how = argv[1];
    if (std::strcmp(how, "check") == 0)
        QUELNO_REPORT("crash_child.cpp", "main", 42, "the check of %d failed", 7);
    else if (std::strcmp(how, "null") == 0)
        write_through_null();
    else if (std::strcmp(how, "throw") == 0)
        throw std::runtime_error("thrown away");
    else if (std::strcmp(how, "stack") == 0)
        quelno::debug::print_call_stack("debug", false, 0, 0, nullptr, nullptr);
    else
        return 101;
    return 0;
}
