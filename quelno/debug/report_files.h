#pragma once
// File work of the crash path, with system calls and stack buffers only: a
// crash may have left the heap (and the C library's streams) unusable.

#include <cstddef>

namespace quelno::debug {

// Creates the missing folders of path's folder part (before the last '/').
// True when that folder exists afterwards.
bool make_parent_folders(const char* path) noexcept;

// Copies from's bytes to to (created anew). False when either cannot be opened
// or a write fails.
bool copy_file_contents(const char* from, const char* to) noexcept;

}  // namespace quelno::debug
