#pragma once
// Every thread that may crash needs a stack of its own for the crash handlers:
// a thread whose stack overflowed has none left to report on. The kernel keeps
// one alternate signal stack per thread, so each thread we start installs one.

#include <cstddef>

namespace quelno::platform {

// Room for the crash handlers: they format log lines and a minidump on the stack.
inline constexpr std::size_t signal_stack_size = 256 * 1024;

// Installs an alternate signal stack for the calling thread for its lifetime
// (mapped memory with a guard page below it); removes it again at the end.
// Without memory the thread runs on without one: a crash is then still
// reported, unless it was a stack overflow.
class alternate_signal_stack {
public:
    alternate_signal_stack() noexcept;
    ~alternate_signal_stack();
    alternate_signal_stack(const alternate_signal_stack&) = delete;
    alternate_signal_stack& operator=(const alternate_signal_stack&) = delete;

    bool installed() const noexcept { return m_memory != nullptr; }

private:
    void* m_memory = nullptr;
};

}  // namespace quelno::platform
