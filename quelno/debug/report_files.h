#pragma once
// File work of the crash path, with system calls and stack buffers only: a
// crash may have left the heap (and the C library's streams) unusable.

#include <cstddef>

namespace quelno::debug {

// Creates the missing folders of path's folder part (before the last '/').
// True when that folder exists afterwards.
bool make_parent_folders(const char* path) noexcept;

// Writes or reads all size bytes, going on after interruptions and short
// counts. False at an error or (reading) the end of the input.
bool write_fully(int fd, const void* data, std::size_t size) noexcept;
bool read_fully(int fd, void* data, std::size_t size) noexcept;

// Copies from's bytes to to (created anew). False when either cannot be opened
// or a write fails.
bool copy_file_contents(const char* from, const char* to) noexcept;

}  // namespace quelno::debug
