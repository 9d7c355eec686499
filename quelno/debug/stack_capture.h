#pragma once
// What print_call_stack asks of each backend's call_stack.cpp: the frames of a
// crash or of the running code, and the lines for them.

#include <cstdint>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/module_position.h"

namespace quelno::debug {

// The frames of the crashed code (innermost first), starting at the context's
// instruction; 0 when the context holds no machine state.
unsigned capture_context_frames(const crash_context& context, void** frames);

// The running thread's return addresses, innermost first; at most capacity.
unsigned capture_stack_frames(void** frames, unsigned capacity);

// Writes the stack lines of frames (outermost first); last_is_exact tells that
// the last one is a crashed instruction rather than a return address.
void print_frames(const char* channel, bool is_error, void* const* frames, unsigned count, bool last_is_exact);

// What both backends' print_frames share: a frame's place in the module that
// holds lookup (offset and build id; position gets the module's bias), false
// when none does; and the logging of a finished line, unless the logger is the
// one that failed.
bool place_in_module(frame_symbol& frame, std::uint64_t lookup, module_position& position) noexcept;
void log_stack_line(const char* channel, bool is_error, const char* line);

}  // namespace quelno::debug
