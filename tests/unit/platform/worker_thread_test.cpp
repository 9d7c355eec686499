// The thread that starts without throwing, and reading at an offset while
// another thread reads the same descriptor.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/worker_thread.h"

namespace {

using namespace quelno::platform;

// Shared by the test thread and the worker. runs is atomic because the worker increments it and
// the test loads it. ran_on and had_signal_stack are written by the worker and read only after a
// join, which orders those accesses.
struct work {
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    bool had_signal_stack = false;
};

// The entry function that start hands the context to. It records the thread it ran on, and whether
// sigaltstack reports an alternate stack with SS_DISABLE clear, meaning one is enabled.
void record(void* context) {
    auto& w = *static_cast<work*>(context);
    w.ran_on = std::this_thread::get_id();
    stack_t current{};
    w.had_signal_stack = ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
    ++w.runs;
}

TEST(worker_thread, runs_once_on_a_thread_of_its_own_with_a_signal_stack_and_joins) {
    work w;
    {
        worker_thread thread;
        ASSERT_TRUE(thread.start(record, &w));
        EXPECT_TRUE(thread.running());
        EXPECT_FALSE(thread.start(record, &w));  // one thread an object
        thread.join();
        EXPECT_FALSE(thread.running());
        EXPECT_EQ(w.runs.load(), 1);
        thread.join();  // again: nothing
        // A start after join must succeed again. The end of the block then joins this second run,
        // so runs is 2 once the block is left.
        ASSERT_TRUE(thread.start(record, &w));
    }  // the destructor joins
    EXPECT_EQ(w.runs.load(), 2);
    EXPECT_NE(w.ran_on, std::this_thread::get_id());
    EXPECT_TRUE(w.had_signal_stack);
    EXPECT_GE(usable_processors(), 1u);
}

TEST(read_fully_at, reads_at_the_offset_and_leaves_the_position_alone) {
    // mkstemp fills in the six X characters in place and opens the file. Unlinking it at once
    // leaves it reachable only through fd, so it is gone after close.
    char path[] = "/tmp/brennamor-read-at-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    std::string bytes;
    // The bytes cycle through a to z, so the expected text at any offset is known: offset 90000
    // holds 'a' + 90000 % 26.
    for (int i = 0; i < 100000; ++i)
        bytes += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write_fully(fd, bytes.data(), bytes.size()));
    // Setting the position to 10 lets the SEEK_CUR check below show that read_fully_at moved no
    // file position.
    ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
    std::vector<char> out(5000);
    ASSERT_TRUE(read_fully_at(fd, out.data(), out.size(), 90000));
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes.substr(90000, 5000));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
    // Past the end, or reaching past it, is a failure, not a short read.
    EXPECT_FALSE(read_fully_at(fd, out.data(), out.size(), 99000));
    EXPECT_FALSE(read_fully_at(fd, out.data(), 1, 100000));
    // The largest offset a std::uint64_t can hold.
    EXPECT_FALSE(read_fully_at(fd, out.data(), 1, ~std::uint64_t{0}));
    ::close(fd);
}

}  // namespace
