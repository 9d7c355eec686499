/*
 * Thin wrappers over stdio streams that use the 64-bit fseeko and ftello and reach the descriptor
 * for size and truncation. Unsigned offsets are checked against off_t's maximum before the cast,
 * so a value too large for off_t fails instead of turning negative.
 */
#include "quelno/platform/file_stream.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>

namespace quelno::platform {

namespace {

bool fits_offset(std::uint64_t value) noexcept {
    return value <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

}  // namespace

std::FILE* open_stream(const char* path, const char* mode) noexcept { return std::fopen(path, mode); }

bool seek_stream(std::FILE* stream, std::uint64_t offset) noexcept {
    return fits_offset(offset) && ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Moves relative to the current position. count is unsigned, so this only ever skips forward.
bool skip_in_stream(std::FILE* stream, std::uint64_t count) noexcept {
    return fits_offset(count) && ::fseeko(stream, static_cast<off_t>(count), SEEK_CUR) == 0;
}

// ftello's -1 on failure passes through as -1.
std::int64_t stream_position(std::FILE* stream) noexcept { return static_cast<std::int64_t>(::ftello(stream)); }

bool stream_file_size(std::FILE* stream, std::uint64_t& size) noexcept {
    struct stat status {};
    // A negative size from fstat is refused rather than wrapped into a huge unsigned value.
    if (::fstat(::fileno(stream), &status) != 0 || status.st_size < 0)
        return false;
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool truncate_stream_file(std::FILE* stream, std::uint64_t size) noexcept {
    return fits_offset(size) && ::ftruncate(::fileno(stream), static_cast<off_t>(size)) == 0;
}

int stream_descriptor(std::FILE* stream) noexcept { return ::fileno(stream); }

}  // namespace quelno::platform
