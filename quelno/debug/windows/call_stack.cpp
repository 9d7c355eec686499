// Stack lines on Windows: each frame as its module's name and the offset in
// it, from the loaded modules alone (no heap, no files, no symbol reader), so
// the exception filter may print them from a damaged process. Naming the
// functions is left to reading the offsets against the build's symbols.

#include <windows.h>

#include <cstring>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/module_position.h"
#include "quelno/debug/report.h"
#include "quelno/debug/windows/crash_context.h"
#include "quelno/logging/log.h"

namespace quelno::debug {

namespace {

constexpr std::size_t stack_line_size = 2048;

void log_stack_line(const char* channel, bool is_error, const char* line) {
    log_callback_type callback = log_callback.load();
    if (callback != nullptr && logging::logging_depth.load() == 0)
        callback(channel, is_error, true, line);
}

// The frames of the faulting code, unwound from the exception's context with
// the modules' unwind tables.
unsigned capture_context_frames(const crash_context& context, void** frames) {
    CONTEXT state = *context.exception->ContextRecord;
    unsigned count = 0;
    while (count < max_context_frames && state.Rip != 0) {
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

// The stack from the frame that returns to caller_return_address outwards.
unsigned capture_caller_frames(void** frames, const void* caller_return_address) {
    void* all[max_captured_frames + 8];
    const unsigned count = ::RtlCaptureStackBackTrace(0, sizeof all / sizeof all[0], all, nullptr);
    return frames_from_caller(all, count, caller_return_address, frames);
}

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

void print_frames(const char* channel, bool is_error, void* const* frames, unsigned count, bool last_is_exact) {
    for (unsigned i = 0; i < count; ++i) {
        frame_symbol frame;
        frame.address = reinterpret_cast<std::uintptr_t>(frames[i]);
        const std::uint64_t lookup = symbol_lookup_address(frame.address, last_is_exact && i + 1 == count);
        module_position position;
        char name[MAX_PATH];
        if (find_module_position(reinterpret_cast<const void*>(lookup), position)) {
            module_name(reinterpret_cast<const void*>(position.bias), name, sizeof name);
            frame.module = name[0] != '\0' ? name : nullptr;
            frame.has_position = true;
            frame.offset = lookup - position.bias;
            frame.build_id = position.build_id[0] != '\0' ? position.build_id : nullptr;
        }
        char line[stack_line_size];
        format_stack_line(line, sizeof line, frame);
        log_stack_line(channel, is_error, line);
    }
}

}  // namespace

__attribute__((noinline)) void print_call_stack(const char* channel, bool is_error, unsigned skip_innermost,
                                                unsigned skip_outermost, const crash_context* context,
                                                const void* const* return_addresses) {
    void* captured[max_captured_frames];
    unsigned count = 0;
    bool first_is_exact = false;
    if (context != nullptr && context->exception != nullptr) {
        count = capture_context_frames(*context, captured);
        first_is_exact = true;
    } else if (return_addresses != nullptr) {
        while (count < max_captured_frames && return_addresses[count] != nullptr) {
            captured[count] = const_cast<void*>(return_addresses[count]);
            ++count;
        }
    } else {
        // The caller's frame is the innermost.
        count = capture_caller_frames(captured, __builtin_return_address(0));
    }

    void* ordered[max_captured_frames];
    const unsigned printed = printed_frames(captured, count, skip_innermost, skip_outermost, ordered);
    print_frames(channel, is_error, ordered, printed, first_is_exact && skip_innermost == 0);
}

}  // namespace quelno::debug
