// A burst of log calls through the updater's writer into the real log file
// makes no heap allocation once the file's stream buffer exists.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "tests/support/temp_folder.h"
#include "updater/log.h"
#include "updater/logging.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
std::atomic<long> g_allocations{0};
}

extern "C" void* malloc(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

namespace {

TEST(log_allocations, none_per_log_call) {
    test_support::temp_folder folder;
    brennamor_updater::logging::initialize("tester", folder.path().c_str());
    // The first line gives the file stream its buffer and the clock its time zone.
    UPDATER_LOG_INFO("warm up %d", 0);

    const long before = g_allocations.load();
    for (int i = 0; i < 2000; ++i) {
        UPDATER_LOG_INFO("line %d of a burst with a %s", i, "string argument");
        UPDATER_LOG_ERROR("two\nlines %d", i);
    }
    const long after = g_allocations.load();
    EXPECT_EQ(after - before, 0);

    brennamor_updater::logging::current_log_file()->flush();
    const std::string log = test_support::read_file(folder / "brennamor/brennamor_updater_tester.log");
    EXPECT_NE(log.find("line 1999 of a burst with a string argument\r\n"), std::string::npos);
    EXPECT_NE(log.find("\tlines 1999\r\n"), std::string::npos);
}

}  // namespace
