/*
 * Runs a worker's entry function on a thread started with _beginthreadex, which passes the object
 * itself to the static run. The thread handle is kept until join waits for the thread and closes
 * the handle. usable_processors counts the processors the process may run on.
 */
#include "quelno/platform/worker_thread.h"

#include <process.h>
#include <windows.h>

namespace quelno::platform {

static_assert(sizeof(HANDLE) <= sizeof(std::uintptr_t), "the handle keeps a thread HANDLE");

bool worker_thread::start(entry_function entry, void* context) noexcept {
    // A second start is refused until join has run.
    if (m_started)
        return false;
    m_entry = entry;
    m_context = context;
    // _beginthreadex rather than CreateThread: the C runtime's per-thread state
    // is set up and torn down with the thread.
    auto* entry_point = +[](void* self) -> unsigned {
        // The lambda has no captures, so the unary plus turns it into a plain function pointer.
        worker_thread::run(self);
        return 0;
    };
    // _beginthreadex returns 0 on failure and otherwise a real thread handle, stored here as an
    // integer.
    const std::uintptr_t handle = ::_beginthreadex(nullptr, 0, entry_point, this, 0, nullptr);
    if (handle == 0)
        return false;
    m_handle = handle;
    m_started = true;
    return true;
}

void worker_thread::join() noexcept {
    if (!m_started)
        return;
    HANDLE handle = reinterpret_cast<HANDLE>(m_handle);
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
    // Clearing the flag lets start be called again.
    m_started = false;
}

void* worker_thread::run(void* self) noexcept {
    auto* thread = static_cast<worker_thread*>(self);
    thread->m_entry(thread->m_context);
    return nullptr;
}

unsigned usable_processors() noexcept {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    // The number of set bits in the affinity mask is the number of usable processors.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0)
        return static_cast<unsigned>(__builtin_popcountll(process_mask));
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    // When the mask cannot be read, the system's processor count is used, and never less than 1.
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

}  // namespace quelno::platform
