#pragma once
// 64-bit positions and sizes of the C library's streams, which the standard
// functions (long offsets) cannot hold for large packages.

#include <cstdint>
#include <cstdio>

namespace quelno::platform {

// std::fopen for a UTF-8 path (the C library's own reads it in the ANSI code page
// on Windows). mode as fopen's; "e" (close on exec) is honoured on both systems.
std::FILE* open_stream(const char* path, const char* mode) noexcept;

// Moves to offset from the start, or count bytes on from where the stream is.
bool seek_stream(std::FILE* stream, std::uint64_t offset) noexcept;
bool skip_in_stream(std::FILE* stream, std::uint64_t count) noexcept;
// The position from the start; -1 when it cannot be told.
std::int64_t stream_position(std::FILE* stream) noexcept;
// The length of the file under the stream, whatever its buffer holds; false on failure.
bool stream_file_size(std::FILE* stream, std::uint64_t& size) noexcept;
// Sets the length of the file under the stream; buffered bytes must be flushed first.
bool truncate_stream_file(std::FILE* stream, std::uint64_t size) noexcept;
// The open file under the stream, for the descriptor functions of this layer.
int stream_descriptor(std::FILE* stream) noexcept;

}  // namespace quelno::platform
