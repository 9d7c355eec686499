#pragma once
// The crash's own lines, taken from the end of the log copy for the report
// text: the description block (an empty ERROR line on "debug", the description,
// another empty one), the last-error line and the stack lines, which the
// program writes in that order just before it copies the log.

#include <cstddef>

namespace bugtrap {

// Where the last description block of text starts; null when there is none.
const char* find_crash_lines(const char* text, std::size_t size) noexcept;

// Appends the crash lines at the end of the log at log_path to fd; reads at
// most the log's last 256 KiB into static memory (no heap: this runs in a
// crashed process). False when the file cannot be read or holds no block.
bool write_crash_lines(const char* log_path, int fd) noexcept;

}  // namespace bugtrap
