// The layout of stack lines and the choice of frames, the same whichever
// system captured them.

#include <cstdio>

#include "quelno/debug/call_stack.h"

namespace quelno::debug {

// A null file, function or module prints as "?", and only the low 32 bits of the address are
// shown. A frame with a line gets "file(line) : function : module : address"; one without gets
// "module : function : address". The result is the length of the text left in destination, at most
// size - 1, because snprintf reports the untruncated length. size must be at least 1.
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
    // The module suffix is added only when at least one byte is still free after the text and its
    // terminator.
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

// Drops the frames inside the capture code: copying starts at the first entry equal to
// caller_return_address. For example, all = {a, b, c, d} with caller c gives {c, d} and returns 2.
// If the address is not found, copying starts at entry 0. At most max_captured_frames are copied.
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

// Walks captured from its last entry to its first, so ordered comes out outermost first. It keeps
// only the indices that frame_is_printed accepts for the given skip counts, and returns how many
// were kept.
unsigned printed_frames(void* const* captured, unsigned count, unsigned skip_innermost, unsigned skip_outermost,
                        void** ordered) noexcept {
    unsigned printed = 0;
    for (unsigned i = count; i-- > 0;)
        if (frame_is_printed(i, count, skip_innermost, skip_outermost))
            ordered[printed++] = captured[i];
    return printed;
}

}  // namespace quelno::debug
