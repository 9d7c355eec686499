/*
 * Maps a crash signal and its si_code to a numeric exception code, and maps that code to a line of
 * description text, so that a crash report can name the fault. exception_code_for picks the code.
 * For SIGSEGV the caller first asks fault_near_stack_pointer whether the fault lies close enough
 * to the stack pointer to be reported as a stack overflow rather than an access violation.
 * exception_description then looks the code up in the table by a linear search.
 */
#include "quelno/debug/exception_description.h"

#include <signal.h>

namespace quelno::debug {

namespace {

// One row of the lookup table: a code and the text returned for it. The text is a string literal,
// so the pointer stays valid for the life of the program.
struct description_entry {
    std::uint32_t code;
    const char* text;
};

// Each code appears only once, so the first match exception_description finds is the only one. A
// code with no row here gets the fallback text.
constexpr description_entry descriptions[] = {
    {0x80000002, "DATATYPE_MISALIGNMENT : The thread attempts to read or write data that is misaligned on hardware "
                 "that does not provide alignment. For example, 16-bit values must be aligned on 2-byte boundaries, "
                 "32-bit values on 4-byte boundaries, and so on."},
    {0x80000003, "BREAKPOINT : A breakpoint is encountered."},
    {0x80000004, "SINGLE_STEP : A trace trap or other single instruction mechanism signals that one instruction is "
                 "executed."},
    {0xC0000005, "ACCESS_VIOLATION : The thread attempts to read from or write to a virtual address for which it "
                 "does not have access."},
    {0xC000001D, "ILLEGAL_INSTRUCTION : The thread tries to execute an invalid instruction."},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION : The thread attempts to continue execution after a non-continuable "
                 "exception occurs."},
    {0xC0000026, "INVALID_DISPOSITION : An exception handler returns an invalid disposition to the exception "
                 "dispatcher. Programmers using a high-level language such as C should never encounter this "
                 "exception."},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED : The thread attempts to access an array element that is out of bounds, "
                 "\r\nand the underlying hardware supports bounds checking."},
    {0xC000008D, "FLT_DENORMAL_OPERAND : One of the operands in a floating point operation is denormal. A denormal "
                 "value is one that is too small to represent as a standard floating point value."},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO : The thread attempts to divide a floating point value by a floating point "
                 "divisor of 0 (zero)."},
    {0xC000008F, "FLT_INEXACT_RESULT : The result of a floating point operation cannot be represented exactly as a "
                 "decimal fraction."},
    {0xC0000090, "FLT_INVALID_OPERATION : An unknown floating point exception."},
    {0xC0000091, "FLT_OVERFLOW : The exponent of a floating point operation is greater than the length allowed by "
                 "the corresponding type."},
    {0xC0000092, "FLT_STACK_CHECK : The stack has overflowed or underflowed, because of a floating point operation."},
    {0xC0000093, "FLT_UNDERFLOW : The exponent of a floating point operation is less than the length allowed by the "
                 "corresponding type."},
    {0xC0000094, "INT_DIVIDE_BY_ZERO : The thread attempts to divide an integer value by an integer divisor of 0 "
                 "(zero)."},
    {0xC0000095, "INT_OVERFLOW : The result of an integer operation causes a carry out of the most significant bit "
                 "of the result."},
    {0xC0000096, "PRIV_INSTRUCTION : The thread attempts to execute an instruction with an operation that is not "
                 "allowed in the current computer mode."},
    {0xC00000FD, "STACK_OVERFLOW : The thread uses up its stack."},
};

// A call that finds no stack faults a little below the stack pointer (a large
// frame further), or on the return address it pushes.
constexpr std::uintptr_t stack_guard_reach = 64 * 1024;
// A fault above the pointer counts only within this distance, which covers the return-address push
// just at the pointer.
constexpr std::uintptr_t stack_fault_above = 256;

}  // namespace

// Only SIGBUS with BUS_ADRALN gets the misalignment row; any other bus error is an access
// violation. SIGILL splits privileged opcodes and registers from all other illegal instructions.
std::uint32_t exception_code_for(int signal_number, int signal_code, bool fault_near_stack_guard) noexcept {
    switch (signal_number) {
    case SIGSEGV:
        return fault_near_stack_guard ? exception_stack_overflow : exception_access_violation;
    case SIGBUS:
        return signal_code == BUS_ADRALN ? 0x80000002 : exception_access_violation;
    case SIGILL:
        return signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
        // Each si_code picks the row worded for it, so FPE_FLTSUB gets the array-bounds row. An
        // unknown or user-sent si_code falls back to the invalid-operation row.
        switch (signal_code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTINV: return 0xC0000090;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
        }
    case SIGTRAP:
        // Only a single-step trap (TRAP_TRACE) gets the single-step row; every other trap gets the
        // breakpoint code.
        return signal_code == TRAP_TRACE ? 0x80000004 : exception_breakpoint;
    default:
        // An abort or a termination request: its report ends in a breakpoint.
        return exception_breakpoint;
    }
}

// The result is never null, so a caller can print it directly.
const char* exception_description(std::uint32_t code) noexcept {
    for (const description_entry& entry : descriptions)
        if (entry.code == code)
            return entry.text;
    return "<no description>";
}

// Address 0, a null dereference, never counts. Each branch subtracts the smaller value from the
// larger, so the difference cannot wrap. With the pointer at 0x10000: a fault at 0x10100 (256
// above) counts and 0x10101 does not; a fault at 0x1000 (0xF000 below, within 64 KiB) counts.
bool fault_near_stack_pointer(std::uintptr_t fault_address, std::uintptr_t stack_pointer) noexcept {
    if (fault_address == 0)
        return false;
    if (fault_address >= stack_pointer)
        return fault_address - stack_pointer <= stack_fault_above;
    return stack_pointer - fault_address <= stack_guard_reach;
}

}  // namespace quelno::debug
