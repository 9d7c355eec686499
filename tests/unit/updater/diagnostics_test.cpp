// The updater's log file name, its allocators, and how runtime failures are named.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <exception>

#include <boost/function.hpp>

#include "quelno/debug/fatal.h"
#include "quelno/debug/report.h"
#include "tests/support/skip.h"
#include "updater/allocator.h"
#include "updater/logging.h"

namespace {

// The log path joins the documents folder, the game name, and the file name. "_" and the user name
// are added only when the user name is not empty; a null user acts as empty, and a trailing slash
// on the folder is not doubled.
TEST(log_file_name, data_folder_then_game_then_the_user_suffix) {
    using brennamor_updater::logging::log_file_name;
    EXPECT_EQ(log_file_name("Ann", "/home/ann/Documents", "brennamor"),
              "/home/ann/Documents/brennamor/brennamor_updater_Ann.log");
    EXPECT_EQ(log_file_name("", "/home/ann/Documents/", "brennamor"), "/home/ann/Documents/brennamor/brennamor_updater.log");
    // The folder keeps its letter case: another case would name another folder here.
    EXPECT_EQ(log_file_name(nullptr, "/Users/Ann", "Game"), "/Users/Ann/Game/brennamor_updater.log");
}

// Each known code maps to a fixed text. A code with no text, such as 0x89, and zero both give an
// empty string.
TEST(floating_point_error_text, names_every_sub_code) {
    using quelno::debug::floating_point_error_text;
    EXPECT_EQ(floating_point_error_text(0x83), "division by zero");
    EXPECT_EQ(floating_point_error_text(0x81), "invalid instruction (SNaN, probably, uninitialized variable)");
    EXPECT_EQ(floating_point_error_text(0x8C), "someone raised signal SIGFPE");
    EXPECT_EQ(floating_point_error_text(0x89), "");
    EXPECT_EQ(floating_point_error_text(0), "");
}

// Each allocator is used through its base-class reference. Filling the whole 1 MiB block before
// releasing it uses the full size that was asked for.
TEST(allocators, give_memory_back_to_the_same_heap) {
    brennamor_updater::allocator installer_heap;
    brennamor::package::base_allocator& installer = installer_heap;
    void* block = installer.allocate(1 << 20);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, 1 << 20);
    installer.deallocate(block);

    brennamor_updater::logging::std_allocator_wrapper logger_heap;
    quelno::logging::base_allocator& logger = logger_heap;
    block = logger.allocate(64);
    ASSERT_NE(block, nullptr);
    logger.deallocate(block);
}

// Prints the report text to stderr, where EXPECT_EXIT matches it against the expected text. The
// other arguments are ignored.
void report_to_stderr(const char*, bool, bool, const char* text) { std::fprintf(stderr, "%s\n", text); }

// Calling an empty boost::function would throw; the hook instead reports and exits with code 2.
// EXPECT_EXIT runs this in a child process, and the callback is cleared afterwards.
TEST(boost_throw_hook, a_would_be_exception_is_a_report_that_ends_with_code_2) {
    quelno::debug::log_callback.store(report_to_stderr);
    boost::function<void()> empty;
    EXPECT_EXIT(empty(), testing::ExitedWithCode(2), "boost::throw_exception: call to empty boost::function");
    quelno::debug::log_callback.store(nullptr);
}

}  // namespace

// Types with external linkage: the compiler may not assume that it knows every
// class derived from them, so the call is not resolved away.
namespace pure_virtual_test {
// A base whose constructor reaches its own pure virtual function.
struct half_built {
    half_built();
    virtual ~half_built() = default;
    virtual void run() = 0;
};
void run_it(half_built* object);
// Because the pointer is volatile, it must be loaded at run time, so the constructor's call cannot
// be inlined into a direct call the compiler can inspect.
void (*volatile g_run_it)(half_built*) = run_it;
// While this constructor runs, the object is still a half_built, so run resolves to the pure
// function.
half_built::half_built() { g_run_it(this); }
// Constructing built runs half_built's constructor first, while run is still pure.
struct built : half_built {
    void run() override {}
};

void run_it(half_built* object) { object->run(); }
}  // namespace pure_virtual_test

namespace {

// 1 << 60 bytes cannot be provided. volatile keeps the size from being known at compile time, and
// writing block[0] keeps the allocation in use. AddressSanitizer reports first, so under it the
// test is skipped or failed.
TEST(runtime_errors, running_out_of_memory_is_a_report_that_ends_with_code_2) {
#if defined(__SANITIZE_ADDRESS__)
    SKIP_OR_FAIL_UNDER_CI() << "AddressSanitizer answers a failed allocation itself";
#endif
    EXPECT_EXIT(
        {
            quelno::debug::log_callback.store(report_to_stderr);
            quelno::debug::initialize_error_handlers();
            volatile std::size_t huge = std::size_t{1} << 60;
            char* block = new char[huge];
            block[0] = 1;
        },
        testing::ExitedWithCode(2), "error handler is invoked: out of memory");
}

// std::terminate reaches the handler that initialize_error_handlers installed, which reports and
// exits with code 2.
TEST(runtime_errors, terminate_is_a_report_that_ends_with_code_2) {
    EXPECT_EXIT(
        {
            quelno::debug::log_callback.store(report_to_stderr);
            quelno::debug::initialize_error_handlers();
            std::terminate();
        },
        testing::ExitedWithCode(2), "error handler is invoked: terminate called");
}

// Only constructing built is needed to make the pure call.
TEST(runtime_errors, a_pure_virtual_call_is_reported_as_such) {
    EXPECT_EXIT(
        {
            quelno::debug::log_callback.store(report_to_stderr);
            quelno::debug::initialize_error_handlers();
            pure_virtual_test::built object;
        },
        testing::ExitedWithCode(2), "error handler is invoked: pure virtual function call");
}

}  // namespace
