// Stack lines on Windows: each frame as its module's name and the offset in
// it, from the loaded modules alone (no heap, no files, no symbol reader), so
// the exception filter may print them from a damaged process. Naming the
// functions is left to reading the offsets against the build's symbols.

#include <windows.h>

#include <cstring>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/module_position.h"
#include "quelno/debug/report.h"
#include "quelno/debug/stack_capture.h"
#include "quelno/debug/windows/crash_context.h"

namespace quelno::debug {

namespace {

constexpr std::size_t stack_line_size = 2048;

// The return addresses from state outwards (state's own instruction first),
// unwound with the modules' unwind tables; stops where a frame returns to 0.
unsigned unwind_frames(CONTEXT state, void** frames, unsigned capacity) {
    unsigned count = 0;
    while (count < capacity && state.Rip != 0) {
        frames[count++] = reinterpret_cast<void*>(state.Rip);
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(state.Rip, &image_base, nullptr);
        if (function == nullptr) {
            // A leaf function (or a jump into nowhere): the return address is on top of the stack.
            state.Rip = *reinterpret_cast<const DWORD64*>(state.Rsp);
            state.Rsp += sizeof(DWORD64);
            continue;
        }
        void* handler_data = nullptr;
        DWORD64 establisher_frame = 0;
        ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, state.Rip, function, &state, &handler_data,
                           &establisher_frame, nullptr);
    }
    return count;
}

}  // namespace

unsigned capture_context_frames(const crash_context& context, void** frames) {
    if (context.exception == nullptr)
        return 0;
    return unwind_frames(*context.exception->ContextRecord, frames, max_context_frames);
}

unsigned capture_stack_frames(void** frames, unsigned capacity) {
    CONTEXT state{};
    ::RtlCaptureContext(&state);
    return unwind_frames(state, frames, capacity);
}

namespace {

// The file name of the module at base, in UTF-8 on the stack; empty when unknown.
void module_name(const void* base, char* destination, std::size_t size) {
    destination[0] = '\0';
    wchar_t path[MAX_PATH];
    const DWORD length =
        ::GetModuleFileNameW(static_cast<HMODULE>(const_cast<void*>(base)), path, sizeof path / sizeof path[0]);
    if (length == 0 || length >= sizeof path / sizeof path[0])
        return;
    const wchar_t* name = path;
    for (const wchar_t* at = path; *at != L'\0'; ++at)
        if (*at == L'\\' || *at == L'/')
            name = at + 1;
    const int written =
        ::WideCharToMultiByte(CP_UTF8, 0, name, -1, destination, static_cast<int>(size), nullptr, nullptr);
    if (written <= 0)
        destination[0] = '\0';
}

}  // namespace

void print_frames(const char* channel, bool is_error, void* const* frames, unsigned count, bool last_is_exact) {
    for (unsigned i = 0; i < count; ++i) {
        frame_symbol frame;
        frame.address = reinterpret_cast<std::uintptr_t>(frames[i]);
        const std::uint64_t lookup = symbol_lookup_address(frame.address, last_is_exact && i + 1 == count);
        module_position position;
        char name[MAX_PATH];
        if (place_in_module(frame, lookup, position)) {
            module_name(reinterpret_cast<const void*>(position.bias), name, sizeof name);
            frame.module = name[0] != '\0' ? name : nullptr;
        }
        char line[stack_line_size];
        format_stack_line(line, sizeof line, frame);
        log_stack_line(channel, is_error, line);
    }
}

}  // namespace quelno::debug
