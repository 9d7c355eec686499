#pragma once
// Stack lines in the log: one raw line per frame, outermost first, with the
// function, source file and line from the binary's debug information.
//
// On Linux, symbolizing reads DWARF and needs the heap, which a crash may have damaged;
// so it runs in a fresh process: the program re-executes itself in symbolizer
// mode and is handed the raw frame addresses through a pipe. When that process
// cannot be had, the lines come from the dynamic symbol table alone. On
// Windows the lines name each frame's module and offset only.

#include <cstddef>
#include <cstdint>

namespace quelno::debug {

// The machine state of a crash, as the backend's crash handler received it.
struct crash_context;

inline constexpr unsigned max_captured_frames = 512;
inline constexpr unsigned max_context_frames = 256;

// What one frame resolves to; null texts print as "?", a line of 0 or less
// selects the module/function/address layout.
struct frame_symbol {
    const char* file = nullptr;
    int line = -1;
    const char* function = nullptr;
    const char* module = nullptr;
    std::uint64_t address = 0;
    // Where the frame lies in its module file, so that a line from a stripped
    // build can be named later against the unstripped binary: the file's build
    // id (hex; null when it has none) and the looked-up address less the
    // module's load bias, which is the address in the file's own layout.
    bool has_position = false;
    const char* build_id = nullptr;
    std::uint64_t offset = 0;
    // A function inlined into the frame above it: same position, its own name and line.
    bool inlined = false;
};

// Lays out one stack line; returns its length (cut to size - 1). A frame with a
// position ends in " : module=NAME build_id=HEX offset=0xHEX", then " inlined"
// for an inlined one.
std::size_t format_stack_line(char* destination, std::size_t size, const frame_symbol& frame) noexcept;

// The address a frame is looked up at: a return address points after its call,
// so one byte back lands in the call's line; a crashed instruction is its own.
inline std::uint64_t symbol_lookup_address(std::uint64_t address, bool exact) noexcept {
    return exact || address == 0 ? address : address - 1;
}

// Which frames of count (index 0 the innermost) are printed.
inline bool frame_is_printed(unsigned index, unsigned count, unsigned skip_innermost,
                             unsigned skip_outermost) noexcept {
    return index >= skip_innermost && index + skip_outermost < count;
}

// The frames of a capture (all, innermost first) from the one that returns to
// caller_return_address outwards, at most max_captured_frames of them; all
// frames when none does. The frames of the capture itself are left out so,
// however the compiler laid them out.
unsigned frames_from_caller(void* const* all, unsigned count, const void* caller_return_address,
                            void** frames) noexcept;

// The frames that are printed, outermost first (the lines are read from the
// entry down to the fault); their count.
unsigned printed_frames(void* const* captured, unsigned count, unsigned skip_innermost, unsigned skip_outermost,
                        void** ordered) noexcept;

// Writes the stack lines on channel (level 2 when is_error, else 4). With a
// context, the frames of the crashed code starting at its instruction pointer;
// else the given return addresses (null-terminated), else the caller's stack.
void print_call_stack(const char* channel, bool is_error, unsigned skip_innermost, unsigned skip_outermost,
                      const crash_context* context, const void* const* return_addresses);

// The first argument that puts the program into symbolizer mode.
inline constexpr const char symbolizer_argument[] = "--quelno-symbolize";

// Symbolizer mode: "--quelno-symbolize PID INPUT_FD OUTPUT_FD". Reads the frame
// count, a flag telling that the last frame (the innermost) is the exact
// instruction address of a crash rather than a return address, and the
// addresses; writes the stack lines of each frame in order, a frame with
// inlined calls as several lines, outermost first. Returns the exit code.
int run_symbolizer(int argc, char** argv);

// The executable started in symbolizer mode; none by default, and then the
// lines come from the dynamic symbol table. Only a program whose entry handles
// symbolizer_argument may name itself here.
void set_symbolizer_executable(const char* path) noexcept;

}  // namespace quelno::debug
