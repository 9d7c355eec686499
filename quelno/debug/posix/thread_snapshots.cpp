/*
 * Records the machine context of the process's other threads. The capturing thread lists the
 * threads, marks one slot per thread as asked, publishes the slots through globals, and sends each
 * thread a real-time signal. Each signalled thread's handler copies its context into its slot and
 * then parks. The caller reads the slots that recorded() reports, then must call
 * release_thread_snapshots, or the parked threads never resume. g_slots, g_count and g_released
 * are the state the capturing thread and the handlers share.
 */
#include "quelno/debug/posix/thread_snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quelno::debug {

namespace {

// slot_empty is 0, the state a thread_snapshot starts in.
enum slot_state : int { slot_empty, slot_asked, slot_recorded };

std::atomic<thread_snapshot*> g_slots{nullptr};
std::atomic<unsigned> g_count{0};
std::atomic<bool> g_released{false};

long thread_id() noexcept { return ::syscall(SYS_gettid); }

void sleep_a_millisecond() noexcept {
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
}

int snapshot_signal() noexcept { return SIGRTMIN + 3; }

// Runs on the signalled thread, and it answers only a slot that carries its own id and is still
// asked.
void on_snapshot_signal(int, siginfo_t*, void* machine_context) {
    // errno is restored on the way out, so the interrupted code sees it unchanged.
    const int saved_errno = errno;
    thread_snapshot* slots = g_slots.load();
    const long self = thread_id();
    for (unsigned i = 0; slots != nullptr && i < g_count.load(); ++i) {
        thread_snapshot& slot = slots[i];
        if (slot.thread_id != self || slot.state.load() != slot_asked)
            continue;
        const auto* context = static_cast<const ucontext_t*>(machine_context);
        std::memcpy(&slot.context, context, sizeof slot.context);
        // The saved pointer aims into the signal frame. The floating-point state is copied into
        // the slot and the pointer is turned to that copy, so the snapshot does not depend on the
        // frame.
        if (context->uc_mcontext.fpregs != nullptr) {
            std::memcpy(&slot.floating_point, context->uc_mcontext.fpregs, sizeof slot.floating_point);
            slot.context.uc_mcontext.fpregs = &slot.floating_point;
        }
        slot.state.store(slot_recorded);
        // Stays here, its stack unchanged below this frame, until the dump is written.
        while (!g_released.load())
            sleep_a_millisecond();
        break;
    }
    errno = saved_errno;
}

// The ids in /proc/self/task, read with getdents64: opendir would allocate.
unsigned list_threads(pid_t* ids, unsigned capacity) noexcept {
    const int folder = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return 0;
    unsigned count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        // Raw getdents64 fills the stack buffer with entries; the loop ends at 0 (no more entries)
        // or at an error.
        const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            const long id = std::strtol(entry->d_name, nullptr, 10);
            // "." and ".." parse to 0 and are skipped; ids beyond capacity are dropped.
            if (id > 0 && count < capacity)
                ids[count++] = static_cast<pid_t>(id);
            at += entry->d_reclen;
        }
    }
    ::close(folder);
    return count;
}

}  // namespace

unsigned capture_thread_snapshots(thread_snapshot* slots, unsigned capacity) noexcept {
    pid_t ids[512];
    // One more than capacity is listed because the calling thread is among the ids and is skipped:
    // a capacity of 3 lists 4 ids, leaving 3 others.
    const unsigned listed = list_threads(ids, capacity < 512 ? capacity + 1 : 512);
    const long self = thread_id();
    unsigned count = 0;
    for (unsigned i = 0; i < listed && count < capacity; ++i) {
        if (ids[i] == self)
            continue;
        slots[count].thread_id = ids[i];
        slots[count].state.store(slot_asked);
        ++count;
    }
    if (count == 0)
        return 0;
    // g_released is reset first so that answering threads park, and the slots are filled before
    // g_slots and g_count publish them.
    g_released.store(false);
    g_slots.store(slots);
    g_count.store(count);

    struct sigaction action {};
    action.sa_sigaction = on_snapshot_signal;
    // SA_ONSTACK uses an alternate signal stack where the thread has one; SA_RESTART resumes the
    // system calls the signal interrupts.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(snapshot_signal(), &action, nullptr);
    const pid_t process = ::getpid();
    // A thread that cannot be signalled is marked empty, so the wait below does not wait for it.
    for (unsigned i = 0; i < count; ++i)
        if (::syscall(SYS_tgkill, process, slots[i].thread_id, snapshot_signal()) != 0)
            slots[i].state.store(slot_empty);  // gone meanwhile

    // Polls at most thread_snapshot_wait_ms times, a millisecond apart, and ends early once no
    // slot is still asked.
    for (int waited = 0; waited < thread_snapshot_wait_ms; ++waited) {
        bool pending = false;
        for (unsigned i = 0; i < count; ++i)
            pending = pending || slots[i].state.load() == slot_asked;
        if (!pending)
            break;
        sleep_a_millisecond();
    }
    // The count includes threads that never answered; recorded() tells them apart.
    return count;
}

bool recorded(const thread_snapshot& slot) noexcept { return slot.state.load() == slot_recorded; }

void release_thread_snapshots() noexcept { g_released.store(true); }

}  // namespace quelno::debug
