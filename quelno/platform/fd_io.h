#pragma once
// Whole reads and writes on a file descriptor, with system calls only: the
// crash path uses them too, when the heap and the C library's streams may be
// unusable.

#include <cstddef>

namespace quelno::platform {

// Writes or reads all size bytes, going on after interruptions and short
// counts. False at an error, with errno telling it (a write that takes nothing
// is EIO), or, reading, at the end of the input.
bool write_fully(int fd, const void* data, std::size_t size) noexcept;
bool read_fully(int fd, void* data, std::size_t size) noexcept;

}  // namespace quelno::platform
