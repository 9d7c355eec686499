#include "quelno/platform/fd_io.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

using windows::last_errno;

namespace {

// One ReadFile or WriteFile asks for at most this many bytes.
constexpr std::size_t largest_piece = 0x40000000;

HANDLE handle_of(int fd) noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

DWORD piece(std::size_t size) noexcept { return static_cast<DWORD>(size < largest_piece ? size : largest_piece); }

}  // namespace

namespace {

// Writes all size bytes, at offset when one is given (the handle's position
// is then put back, since a synchronous handle moves with such a write).
bool write_all(int fd, const void* data, std::size_t size, const std::uint64_t* offset) noexcept {
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER position{};
    if (offset != nullptr && ::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT) == 0) {
        errno = last_errno();
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    std::uint64_t done = 0;
    bool whole = true;
    while (size > 0) {
        OVERLAPPED at{};
        if (offset != nullptr) {
            at.Offset = static_cast<DWORD>(*offset + done);
            at.OffsetHigh = static_cast<DWORD>((*offset + done) >> 32);
        }
        DWORD written = 0;
        if (::WriteFile(handle, bytes, piece(size), &written, offset != nullptr ? &at : nullptr) == 0 || written == 0) {
            errno = EIO;
            whole = false;
            break;
        }
        bytes += written;
        size -= written;
        done += written;
    }
    if (offset != nullptr)
        ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    return whole;
}

}  // namespace

bool write_fully(int fd, const void* data, std::size_t size) noexcept { return write_all(fd, data, size, nullptr); }

bool write_fully_at(int fd, const void* data, std::size_t size, std::uint64_t offset) noexcept {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || size > static_cast<std::uint64_t>(INT64_MAX) - offset) {
        errno = EFBIG;
        return false;
    }
    return write_all(fd, data, size, &offset);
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
    // A synchronous handle moves with a read at an offset: its position is put
    // back, for the stream or the reader that goes on from it.
    LARGE_INTEGER position{};
    if (::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT) == 0) {
        errno = last_errno();
        return false;
    }
    auto* bytes = static_cast<char*>(data);
    bool complete = true;
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (::ReadFile(handle, bytes, piece(size), &got, &at) == 0 || got == 0) {
            complete = false;
            break;
        }
        bytes += got;
        size -= got;
        offset += got;
    }
    const int error = errno;
    ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    errno = error;
    return complete;
}

std::ptrdiff_t read_up_to(int fd, void* data, std::size_t size) noexcept {
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        DWORD got = 0;
        if (::ReadFile(handle, bytes + done, piece(size - done), &got, nullptr) == 0) {
            // A pipe whose writer closed ends the input as a file's end does.
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
                break;
            errno = last_errno();
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<std::ptrdiff_t>(done);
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
