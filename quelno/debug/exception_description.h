#pragma once
// What a crash was, in the words that crash reports have always used: the
// exception codes of the crash tools, mapped from the signal that ended us.

#include <cstdint>

namespace quelno::debug {

inline constexpr std::uint32_t exception_access_violation = 0xC0000005;
inline constexpr std::uint32_t exception_breakpoint = 0x80000003;
inline constexpr std::uint32_t exception_stack_overflow = 0xC00000FD;

// The exception code for a signal; fault_near_stack_guard tells that the
// faulting address lies at the end of the thread's stack (a stack overflow).
std::uint32_t exception_code_for(int signal_number, int signal_code, bool fault_near_stack_guard) noexcept;

// The description of an exception code; "<no description>" for codes without one.
const char* exception_description(std::uint32_t code) noexcept;

// True when a fault at fault_address with the stack pointer at stack_pointer
// looks like a runaway recursion: the access lies just below (or at) the stack
// pointer, where a call that found no stack left writes its frame. Decided from
// the two numbers alone, because the handler must not ask the C library (which
// reads /proc through the heap) where the stack ends.
bool fault_near_stack_pointer(std::uintptr_t fault_address, std::uintptr_t stack_pointer) noexcept;

}  // namespace quelno::debug
