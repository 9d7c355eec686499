#include "updater/self_test.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quelno/debug/check.h"
#include "quelno/debug/fatal.h"
#include "quelno/platform/files.h"
#include "quelno/platform/signal_stack.h"
#include "updater/log.h"

namespace brennamor_updater {

namespace {

// The first page is never mapped; not null, so that undefined-behaviour checks
// let the access reach the hardware as a real wild pointer would.
volatile std::uintptr_t g_unmapped_address = 0x10;
volatile bool g_keep_going = true;

// Crashes as code often does: right after a failed call, with errno still set
// (the report's last-error line shows it).
__attribute__((noinline)) void self_test_access_violation() {
    quelno::platform::query_path("/nonexistent/brennamor-self-test");
    *reinterpret_cast<volatile int*>(g_unmapped_address) = 1;
}

__attribute__((noinline)) void self_test_crash_on_worker_thread() {
    std::thread worker([] {
        const quelno::platform::alternate_signal_stack stack;
        self_test_access_violation();
    });
    worker.join();
}

// Damages the heap the way an underrun does: the allocator's header of a block
// is overwritten, so freeing the block makes the C library abort. Only the
// block's own header is hit, so the run ends the same way every time.
__attribute__((noinline)) void self_test_heap_corruption() {
    // Called through volatile pointers: the compiler may not drop the pair as unused.
    void* (*volatile allocate)(std::size_t) = std::malloc;
    void (*volatile release)(void*) = std::free;
    auto* block = static_cast<unsigned char*>(allocate(4096));
    if (block == nullptr)
        return;
    const std::size_t impossible_size = 1;
    std::memcpy(block - sizeof(std::size_t), &impossible_size, sizeof impossible_size);
    release(block);
    // Not a tail call: this function stays on the stack that the report shows.
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) int self_test_recursion(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (!g_keep_going)
        return frame[0];
    return self_test_recursion(depth + 1) + frame[0];
}

}  // namespace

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
        std::raise(SIGFPE);
    else if (std::strcmp(test, "segv") == 0)
        self_test_access_violation();
    else if (std::strcmp(test, "segv-thread") == 0)
        self_test_crash_on_worker_thread();
    else if (std::strcmp(test, "heap") == 0)
        self_test_heap_corruption();
    else if (std::strcmp(test, "stack-overflow") == 0)
        self_test_recursion(0);
}

}  // namespace brennamor_updater
