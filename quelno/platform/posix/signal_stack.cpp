/*
 * Gives the calling thread its own signal stack. The constructor maps one guard page plus
 * signal_stack_size bytes, makes the guard inaccessible and installs the rest with sigaltstack.
 * The destructor disables it and unmaps the same span. When mapping or installing fails, m_memory
 * stays null and the destructor does nothing.
 */
#include "quelno/platform/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quelno::platform {

namespace {
std::size_t page_size() noexcept {
    const long size = ::sysconf(_SC_PAGESIZE);
    // When sysconf gives no size, 4096 bytes is used for the guard.
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}
}  // namespace

alternate_signal_stack::alternate_signal_stack() noexcept {
    const std::size_t guard = page_size();
    void* memory = ::mmap(nullptr, guard + signal_stack_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return;
    // A handler that overruns its own stack faults on the guard instead of
    // writing over whatever lies below.
    ::mprotect(memory, guard, PROT_NONE);
    stack_t stack{};
    // The usable stack starts just past the guard, so the guard lies at its low end.
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = signal_stack_size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, guard + signal_stack_size);
        return;
    }
    m_memory = memory;
}

alternate_signal_stack::~alternate_signal_stack() {
    if (m_memory == nullptr)
        return;
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    ::sigaltstack(&stack, nullptr);
    ::munmap(m_memory, page_size() + signal_stack_size);
}

}  // namespace quelno::platform
