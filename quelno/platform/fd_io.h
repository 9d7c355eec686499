#pragma once
// Whole reads and writes on a file descriptor, with system calls only: the
// crash path uses them too, when the heap and the C library's streams may be
// unusable.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quelno::platform {

// Writes or reads all size bytes, going on after interruptions and short
// counts. False at an error, with errno telling it (a write that takes nothing
// is EIO), or, reading, at the end of the input.
bool write_fully(int fd, const void* data, std::size_t size) noexcept;
bool read_fully(int fd, void* data, std::size_t size) noexcept;

// Reads until size bytes are in or the input ends, going on after
// interruptions: the count read, or -1 with errno at an error.
std::ptrdiff_t read_up_to(int fd, void* data, std::size_t size) noexcept;

// Appends what is left of the input to bytes; false with errno at an error.
// Not for the crash path: it allocates, and both of these read through a
// 64 KiB buffer on the stack, more than a signal stack may hold.
bool read_to_end(int fd, std::string& bytes);

// Writes what is left of the input from to the output to; false with errno
// at an error on either side.
bool copy_to_end(int from, int to) noexcept;

// Reads all size bytes at offset without moving the descriptor's own position,
// so that several threads can read one open file at once. False at an error or
// at the end of the file.
bool read_fully_at(int fd, void* data, std::size_t size, std::uint64_t offset) noexcept;

// Writes all size bytes at offset without moving the descriptor's own
// position; false with errno (EIO for a write that takes nothing).
bool write_fully_at(int fd, const void* data, std::size_t size, std::uint64_t offset) noexcept;

// A second descriptor of the same open file, closed on exec; -1 with errno.
int duplicate_descriptor(int fd) noexcept;

// An unbuffered write stream that owns fd, so that a short write is seen with
// the count that reached the file; null (fd closed) with errno when none can be had.
std::FILE* unbuffered_write_stream(int fd) noexcept;

}  // namespace quelno::platform
