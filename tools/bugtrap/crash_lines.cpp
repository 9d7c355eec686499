/*
 * Finds the crash's description block near the end of a log and copies it, with everything after
 * it, into an open report file. write_crash_lines reads at most the last tail_capacity bytes into
 * the static g_tail and drops a partial first line. It then asks find_crash_lines for the last run
 * of three lines shaped as an empty ERROR line, a non-empty one and another empty one. error_text
 * does the shape test for each line.
 */
#include "tools/bugtrap/crash_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "quelno/platform/fd_io.h"

namespace bugtrap {

namespace {

constexpr char error_prefix[] = "debug <ERROR>\t";
constexpr std::size_t error_prefix_length = sizeof error_prefix - 1;
constexpr std::size_t tail_capacity = 256 * 1024;

// Static, so no heap or large stack frame is needed in a crashed process; every call reuses it.
char g_tail[tail_capacity];

struct line_view {
    const char* begin;
    const char* end;  // at the '\n' or the end of the text
};

// An ERROR line on "debug": "debug <ERROR>\t[time]\ttext". Its text, or null.
const char* error_text(const line_view& line, const char*& text_end) {
    // The text starts after the second tab and its end drops a trailing '\r'. "debug <ERROR>\tT\t"
    // gives an empty text, "debug <ERROR>\tT\tbad read" a description, and a line without the
    // second tab is not an ERROR line.
    const auto length = static_cast<std::size_t>(line.end - line.begin);
    if (length < error_prefix_length || std::memcmp(line.begin, error_prefix, error_prefix_length) != 0)
        return nullptr;
    const void* tab = std::memchr(line.begin + error_prefix_length, '\t', length - error_prefix_length);
    if (tab == nullptr)
        return nullptr;
    text_end = line.end > line.begin && line.end[-1] == '\r' ? line.end - 1 : line.end;
    return static_cast<const char*>(tab) + 1;
}

bool is_empty_error(const line_view& line) {
    const char* end = nullptr;
    const char* text = error_text(line, end);
    return text != nullptr && text == end;
}

bool is_description(const line_view& line) {
    const char* end = nullptr;
    const char* text = error_text(line, end);
    return text != nullptr && text != end;
}

}  // namespace

const char* find_crash_lines(const char* text, std::size_t size) noexcept {
    // The three lines before the stack: walk the lines once, remembering the last match.
    line_view window[3] = {};
    int seen = 0;
    const char* found = nullptr;
    const char* end = text + size;
    for (const char* at = text; at < end;) {
        const void* newline = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        const char* line_end = newline != nullptr ? static_cast<const char*>(newline) : end;
        window[0] = window[1];
        window[1] = window[2];
        window[2] = line_view{at, line_end};
        // seen skips the first two lines, while the window still holds empty views; later matches
        // replace earlier ones, so the last block in the text wins.
        if (++seen >= 3 && is_empty_error(window[0]) && is_description(window[1]) && is_empty_error(window[2]))
            found = window[0].begin;
        // A final line without '\n' is still tested before the loop ends.
        at = line_end < end ? line_end + 1 : end;
    }
    return found;
}

bool write_crash_lines(const char* log_path, int fd) noexcept {
    const int log = ::open(log_path, O_RDONLY | O_CLOEXEC);
    if (log < 0)
        return false;
    struct stat status {};
    std::size_t size = 0;
    off_t start = 0;
    if (::fstat(log, &status) == 0 && status.st_size > 0) {
        const auto whole = static_cast<std::size_t>(status.st_size);
        // Example: a 300 KiB log is read from offset 44 KiB, while a 10 KiB log is read whole from
        // 0; an empty file or a failed fstat leaves size 0 and gives false.
        size = whole < tail_capacity ? whole : tail_capacity;
        start = static_cast<off_t>(whole - size);
    }
    const bool read = size > 0 && ::lseek(log, start, SEEK_SET) == start &&
                      quelno::platform::read_fully(log, g_tail, size);
    ::close(log);
    if (!read)
        return false;
    const char* text = g_tail;
    // A tail that starts inside a line starts at the next one.
    if (start > 0) {
        const void* newline = std::memchr(g_tail, '\n', size);
        if (newline == nullptr)
            return false;
        text = static_cast<const char*>(newline) + 1;
    }
    const std::size_t length = size - static_cast<std::size_t>(text - g_tail);
    const char* block = find_crash_lines(text, length);
    if (block == nullptr)
        return false;
    // Writes from the block's start to the end of the tail, so the last-error and stack lines
    // after it, and anything logged later, go too.
    return quelno::platform::write_fully(fd, block, length - static_cast<std::size_t>(block - text));
}

}  // namespace bugtrap
