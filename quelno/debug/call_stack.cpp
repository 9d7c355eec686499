// Stack lines whichever system captured the frames: their layout, which
// frames are printed and in what order (the capture is stack_capture.h's).

#include <cstdio>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/report.h"
#include "quelno/debug/stack_capture.h"
#include "quelno/logging/log.h"

namespace quelno::debug {

std::size_t format_stack_line(char* destination, std::size_t size, const frame_symbol& frame) noexcept {
    const char* file = frame.file != nullptr ? frame.file : "?";
    const char* function = frame.function != nullptr ? frame.function : "?";
    const char* module = frame.module != nullptr ? frame.module : "?";
    const auto address = static_cast<unsigned>(frame.address & 0xFFFFFFFFu);
    int length = frame.line > 0 ? std::snprintf(destination, size, "%-60s(%-3d) : %-70s : %-36s : 0x%08x", file,
                                                frame.line, function, module, address)
                                : std::snprintf(destination, size, "%-60s       : %-70s : 0x%08x", module, function,
                                                address);
    if (length < 0)
        length = 0;
    if (frame.has_position && static_cast<std::size_t>(length) + 1 < size) {
        const int added = std::snprintf(destination + length, size - static_cast<std::size_t>(length),
                                        " : module=%s build_id=%s offset=0x%llx%s", module,
                                        frame.build_id != nullptr ? frame.build_id : "?",
                                        static_cast<unsigned long long>(frame.offset),
                                        frame.inlined ? " inlined" : "");
        if (added > 0)
            length += added;
    }
    return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}

bool place_in_module(frame_symbol& frame, std::uint64_t lookup, module_position& position) noexcept {
    if (!find_module_position(reinterpret_cast<const void*>(lookup), position))
        return false;
    frame.has_position = true;
    frame.offset = lookup - position.bias;
    frame.build_id = position.build_id[0] != '\0' ? position.build_id : nullptr;
    return true;
}

void log_stack_line(const char* channel, bool is_error, const char* line) {
    log_callback_type callback = log_callback.load();
    if (callback != nullptr && logging::logging_depth.load() == 0)
        callback(channel, is_error, true, line);
}

namespace {

// The stack from the frame that returns to caller_return_address outwards:
// the frames of the capture itself are left out however the compiler (or a
// sanitizer's unwinder) laid them out; all frames when none returns there.
unsigned frames_from_caller(void* const* all, unsigned count, const void* caller_return_address,
                            void** frames) noexcept {
    unsigned first = 0;
    while (first < count && all[first] != caller_return_address)
        ++first;
    if (first == count)
        first = 0;
    unsigned taken = 0;
    for (unsigned i = first; i < count && taken < max_captured_frames; ++i)
        frames[taken++] = all[i];
    return taken;
}

// The frames that are printed, outermost first: the lines are read from the
// entry down to the fault.
unsigned printed_frames(void* const* captured, unsigned count, unsigned skip_innermost, unsigned skip_outermost,
                        void** ordered) noexcept {
    unsigned printed = 0;
    for (unsigned i = count; i-- > 0;)
        if (frame_is_printed(i, count, skip_innermost, skip_outermost))
            ordered[printed++] = captured[i];
    return printed;
}

}  // namespace

__attribute__((noinline)) void print_call_stack(const char* channel, bool is_error, unsigned skip_innermost,
                                                unsigned skip_outermost, const crash_context* context,
                                                const void* const* return_addresses) {
    void* captured[max_captured_frames];
    unsigned count = context != nullptr ? capture_context_frames(*context, captured) : 0;
    const bool first_is_exact = count > 0;
    if (!first_is_exact && return_addresses != nullptr) {
        while (count < max_captured_frames && return_addresses[count] != nullptr) {
            captured[count] = const_cast<void*>(return_addresses[count]);
            ++count;
        }
    } else if (!first_is_exact) {
        // The caller's frame is the innermost.
        void* all[max_captured_frames + 8];
        const unsigned taken = capture_stack_frames(all, sizeof all / sizeof all[0]);
        count = frames_from_caller(all, taken, __builtin_return_address(0), captured);
    }

    void* ordered[max_captured_frames];
    const unsigned printed = printed_frames(captured, count, skip_innermost, skip_outermost, ordered);
    if (printed == 0)
        return;
    // The crashed instruction (innermost, printed last) is looked up as it is;
    // return addresses point after their call and are looked up one byte back.
    print_frames(channel, is_error, ordered, printed, first_is_exact && skip_innermost == 0);
}

}  // namespace quelno::debug
