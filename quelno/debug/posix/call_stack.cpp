#include "quelno/debug/call_stack.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quelno/debug/module_position.h"
#include "quelno/debug/posix/crash_context.h"
#include "quelno/debug/report.h"
#include "quelno/debug/stack_capture.h"
#include "quelno/platform/fd_io.h"

extern char** environ;

namespace quelno::debug {

namespace {

constexpr std::size_t stack_line_size = 2048;
// A symbolizer that has not answered by then is given up on.
constexpr int symbolizer_deadline_ms = 20000;

std::atomic<const char*> g_symbolizer_executable{nullptr};

}  // namespace

// The unwinder walks through the signal frame, and the crashed code starts at
// the frame that holds the context's instruction pointer.
unsigned capture_context_frames(const crash_context& context, void** frames) {
    if (context.context == nullptr)
        return 0;
    void* all[max_context_frames + 64];
    const int count = ::backtrace(all, static_cast<int>(sizeof all / sizeof all[0]));
    const auto pc = reinterpret_cast<void*>(context.context->uc_mcontext.gregs[REG_RIP]);
    for (int i = 0; i < count; ++i) {
        if (all[i] != pc)
            continue;
        unsigned taken = 0;
        for (int j = i; j < count && taken < max_context_frames; ++j)
            frames[taken++] = all[j];
        return taken;
    }
    // The unwinder did not get through the signal frame: the crash address alone.
    frames[0] = pc;
    return 1;
}

unsigned capture_stack_frames(void** frames, unsigned capacity) {
    const int count = ::backtrace(frames, static_cast<int>(capacity));
    return count > 0 ? static_cast<unsigned>(count) : 0u;
}

namespace {

// The lines from the dynamic symbol table of the loaded modules: no heap, no files.
void print_without_symbolizer(const char* channel, bool is_error, void* const* frames, unsigned count,
                              bool last_is_exact) {
    for (unsigned i = 0; i < count; ++i) {
        Dl_info info{};
        frame_symbol frame;
        frame.address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (::dladdr(frames[i], &info) != 0) {
            if (info.dli_fname != nullptr) {
                const char* slash = std::strrchr(info.dli_fname, '/');
                frame.module = slash != nullptr ? slash + 1 : info.dli_fname;
            }
            frame.function = info.dli_sname;
        }
        const std::uint64_t lookup = symbol_lookup_address(frame.address, last_is_exact && i + 1 == count);
        module_position position;
        place_in_module(frame, lookup, position);
        char line[stack_line_size];
        format_stack_line(line, sizeof line, frame);
        log_stack_line(channel, is_error, line);
    }
}

long milliseconds_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Relays the symbolizer's lines to the log as they come; false when it gave
// nothing (then the caller prints the lines itself).
bool relay_lines(int from, const char* channel, bool is_error) {
    char line[stack_line_size];
    std::size_t used = 0;
    bool any = false;
    const long deadline = milliseconds_now() + symbolizer_deadline_ms;
    for (;;) {
        const long left = deadline - milliseconds_now();
        pollfd wait{from, POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0)
            break;
        char chunk[1024];
        const ssize_t got = ::read(from, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                if (used + 1 < sizeof line)
                    line[used++] = chunk[i];
                continue;
            }
            line[used] = '\0';
            log_stack_line(channel, is_error, line);
            any = true;
            used = 0;
        }
    }
    return any;
}

// Hands the frames to a fresh process of ours for symbolizing. Only system
// calls: posix_spawn without file actions takes nothing from the heap.
bool print_with_symbolizer(const char* channel, bool is_error, void* const* frames, unsigned count,
                           bool last_is_exact) {
    if (g_symbolizer_executable.load() == nullptr)
        return false;
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0)
        return false;
    if (::pipe(from_child) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return false;
    }
    // The child's ends stay open across exec; ours do not.
    ::fcntl(to_child[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(from_child[0], F_SETFD, FD_CLOEXEC);

    char pid_text[24];
    char input_text[16];
    char output_text[16];
    std::snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(::getpid()));
    std::snprintf(input_text, sizeof input_text, "%d", to_child[0]);
    std::snprintf(output_text, sizeof output_text, "%d", from_child[1]);
    const char* executable = g_symbolizer_executable.load();
    char* const arguments[] = {const_cast<char*>(executable), const_cast<char*>(symbolizer_argument), pid_text,
                               input_text, output_text, nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, executable, nullptr, nullptr, arguments, environ);
    ::close(to_child[0]);
    ::close(from_child[1]);

    bool printed = false;
    if (spawned == 0) {
        const std::uint32_t header[2] = {count, last_is_exact ? 1u : 0u};
        std::uint64_t addresses[max_captured_frames];
        for (unsigned i = 0; i < count; ++i)
            addresses[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (platform::write_fully(to_child[1], header, sizeof header) &&
            platform::write_fully(to_child[1], addresses, count * sizeof addresses[0]))
            printed = relay_lines(from_child[0], channel, is_error);
    }
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (spawned == 0) {
        if (!printed)
            ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return printed;
}

}  // namespace

void set_symbolizer_executable(const char* path) noexcept { g_symbolizer_executable.store(path); }

void print_frames(const char* channel, bool is_error, void* const* frames, unsigned count, bool last_is_exact) {
    if (!print_with_symbolizer(channel, is_error, frames, count, last_is_exact))
        print_without_symbolizer(channel, is_error, frames, count, last_is_exact);
}

}  // namespace quelno::debug
