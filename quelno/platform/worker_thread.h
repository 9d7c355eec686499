#pragma once
// A thread for work that must not throw to start: a program that cannot have
// one goes on without it (does the work inline), so starting reports false
// instead of throwing the way std::thread does. The thread installs its own
// alternate signal stack, so a crash in it is reported like one on the main thread.

#include <cstdint>

namespace quelno::platform {

class worker_thread {
public:
    using entry_function = void (*)(void* context);

    worker_thread() noexcept = default;
    ~worker_thread() { join(); }
    worker_thread(const worker_thread&) = delete;
    worker_thread& operator=(const worker_thread&) = delete;

    // Runs entry(context) on a new thread; false when no thread could be had.
    bool start(entry_function entry, void* context) noexcept;
    // Waits for the thread to end; nothing when none runs.
    void join() noexcept;
    bool running() const noexcept { return m_started; }

private:
    entry_function m_entry = nullptr;
    void* m_context = nullptr;
    std::uintptr_t m_handle = 0;  // a pthread_t or a thread HANDLE
    bool m_started = false;

    static void* run(void* self) noexcept;
};

// The processors this process may run on (its affinity mask), at least 1.
unsigned usable_processors() noexcept;

}  // namespace quelno::platform
