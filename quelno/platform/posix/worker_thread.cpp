/*
 * Runs a function pointer with a context on a pthread, keeping the pthread_t in an integer member,
 * and counts the processors this process may use. start refuses while a thread is started; join
 * waits for it and clears the flag so start may run again.
 */
#include "quelno/platform/worker_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "quelno/platform/signal_stack.h"

namespace quelno::platform {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "the handle keeps a pthread_t");

bool worker_thread::start(entry_function entry, void* context) noexcept {
    if (m_started)
        return false;
    m_entry = entry;
    m_context = context;
    pthread_t handle{};
    if (::pthread_create(&handle, nullptr, &worker_thread::run, this) != 0)
        return false;
    // The cast to an integer is possible because of the static_assert above.
    m_handle = static_cast<std::uintptr_t>(handle);
    m_started = true;
    return true;
}

void worker_thread::join() noexcept {
    if (!m_started)
        return;
    ::pthread_join(static_cast<pthread_t>(m_handle), nullptr);
    m_started = false;
}

void* worker_thread::run(void* self) noexcept {
    // Each worker has its own alternate signal stack for as long as its entry runs.
    const alternate_signal_stack signal_stack;
    auto* thread = static_cast<worker_thread*>(self);
    thread->m_entry(thread->m_context);
    return nullptr;
}

unsigned usable_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first, so a process limited to some CPUs gets that count. The online
    // count is used only when the mask cannot be read or holds no CPU, and at least 1 is returned.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace quelno::platform
