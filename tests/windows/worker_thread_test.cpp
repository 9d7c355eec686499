// The worker thread on Windows: runs once, elsewhere, and join waits for it.

#include <windows.h>

#include <atomic>

#include <gtest/gtest.h>

#include "quelno/platform/worker_thread.h"

namespace {

using namespace quelno::platform;

struct work {
    std::atomic<int> runs{0};
    DWORD ran_on = 0;
    std::atomic<bool> finished{false};
};

void slow_entry(void* context) {
    auto* job = static_cast<work*>(context);
    job->ran_on = ::GetCurrentThreadId();
    ++job->runs;
    ::Sleep(300);
    job->finished = true;
}

TEST(windows_worker_thread, runs_the_entry_once_on_another_thread_and_join_waits_for_its_end) {
    work job;
    worker_thread thread;
    ASSERT_TRUE(thread.start(&slow_entry, &job));
    EXPECT_TRUE(thread.running());
    EXPECT_FALSE(thread.start(&slow_entry, &job));
    thread.join();
    EXPECT_TRUE(job.finished);
    EXPECT_EQ(job.runs, 1);
    EXPECT_NE(job.ran_on, ::GetCurrentThreadId());
    EXPECT_FALSE(thread.running());
    // Startable again once joined; the destructor joins the second run.
    {
        worker_thread again;
        ASSERT_TRUE(again.start(&slow_entry, &job));
    }
    EXPECT_EQ(job.runs, 2);
    EXPECT_GE(usable_processors(), 1u);
}

}  // namespace
