#include "quelno/platform/fd_io.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>

namespace quelno::platform {

namespace {

// One ReadFile or WriteFile asks for at most this many bytes.
constexpr std::size_t largest_piece = 0x40000000;

HANDLE handle_of(int fd) noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

DWORD piece(std::size_t size) noexcept { return static_cast<DWORD>(size < largest_piece ? size : largest_piece); }

}  // namespace

bool write_fully(int fd, const void* data, std::size_t size) noexcept {
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        if (::WriteFile(handle, bytes, piece(size), &written, nullptr) == 0 || written == 0) {
            errno = EIO;
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

bool read_fully(int fd, void* data, std::size_t size) noexcept {
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        DWORD got = 0;
        if (::ReadFile(handle, bytes, piece(size), &got, nullptr) == 0 || got == 0)
            return false;
        bytes += got;
        size -= got;
    }
    return true;
}

// Unlike pread, a read at an offset moves a synchronous handle's file pointer:
// callers of this function read by offset only.
bool read_fully_at(int fd, void* data, std::size_t size, std::uint64_t offset) noexcept {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || size > static_cast<std::uint64_t>(INT64_MAX) - offset)
        return false;
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (::ReadFile(handle, bytes, piece(size), &got, &at) == 0 || got == 0)
            return false;
        bytes += got;
        size -= got;
        offset += got;
    }
    return true;
}

int duplicate_descriptor(int fd) noexcept { return ::_dup(fd); }

std::FILE* unbuffered_write_stream(int fd) noexcept {
    std::FILE* stream = ::_fdopen(fd, "wb");
    if (stream == nullptr) {
        const int error = errno;
        ::_close(fd);
        errno = error;
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace quelno::platform
