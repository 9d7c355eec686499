#pragma once
// The registers of the process's other threads at a crash, for the minidump: each
// is asked by a signal to record its machine context and then waits, stopped,
// until the dump is written. System calls only; the slots live in memory the
// caller maps.

#include <sys/types.h>
#include <ucontext.h>

#include <atomic>

namespace quelno::debug {

struct thread_snapshot {
    std::atomic<int> state{0};
    pid_t thread_id = 0;
    ucontext_t context{};
    // The floating-point state that context's pointer is turned to.
    _libc_fpstate floating_point{};
};

// How long the crashed thread waits for the others to answer, in all.
inline constexpr int thread_snapshot_wait_ms = 500;

// Fills up to capacity slots, one per other thread of the process; returns how
// many threads were asked. Those that answered in time have recorded() true.
unsigned capture_thread_snapshots(thread_snapshot* slots, unsigned capacity) noexcept;

bool recorded(const thread_snapshot& slot) noexcept;

// Lets the stopped threads go on (the process is about to end anyway).
void release_thread_snapshots() noexcept;

}  // namespace quelno::debug
