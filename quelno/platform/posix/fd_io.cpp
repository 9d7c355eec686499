/*
 * Blocking descriptor I/O that loops over read(2), write(2), pread(2) and pwrite(2) until a whole
 * buffer has moved, plus small descriptor helpers. The two templates hold the loop, and each
 * public function passes in a lambda for the system call. The positioned variants add the running
 * count of bytes done to their starting offset, so they do not use the descriptor's own file
 * position. EINTR retries the same piece, and other failures return false.
 */
#include "quelno/platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quelno::platform {

namespace {

// Writes until size bytes are out, going on after interruptions; write_some
// returns what write(2) does for the next piece at the given count of bytes done.
template <typename WriteSome>
bool write_all(const void* data, std::size_t size, WriteSome write_some) noexcept {
    const auto* bytes = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (size > 0) {
        const ssize_t written = write_some(bytes, size, done);
        if (written < 0 && errno == EINTR)
            continue;
        // A write that moves nothing would loop forever, so it is reported as EIO instead.
        if (written == 0)
            errno = EIO;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
        done += static_cast<std::uint64_t>(written);
    }
    return true;
}

}  // namespace

bool write_fully(int fd, const void* data, std::size_t size) noexcept {
    return write_all(data, size,
                     [fd](const char* from, std::size_t count, std::uint64_t) { return ::write(fd, from, count); });
}

namespace {

// Reads until size bytes are in, going on after interruptions; read_some
// returns what read(2) does for the next piece at the given count of bytes done.
template <typename ReadSome>
bool read_all(void* data, std::size_t size, ReadSome read_some) noexcept {
    auto* bytes = static_cast<char*>(data);
    std::uint64_t done = 0;
    while (size > 0) {
        const ssize_t got = read_some(bytes, size, done);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file before size bytes counts as a failure, and errno is not set for that case.
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

bool read_fully(int fd, void* data, std::size_t size) noexcept {
    return read_all(data, size, [fd](char* into, std::size_t count, std::uint64_t) { return ::read(fd, into, count); });
}

bool read_fully_at(int fd, void* data, std::size_t size, std::uint64_t offset) noexcept {
    // Refuses a range whose end would pass INT64_MAX, for example offset INT64_MAX - 10 with size
    // 20. The test is written as size > max - offset so that the sum itself cannot overflow.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || size > static_cast<std::uint64_t>(INT64_MAX) - offset)
        return false;
    return read_all(data, size, [fd, offset](char* into, std::size_t count, std::uint64_t done) {
        return ::pread(fd, into, count, static_cast<off_t>(offset + done));
    });
}

bool write_fully_at(int fd, const void* data, std::size_t size, std::uint64_t offset) noexcept {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || size > static_cast<std::uint64_t>(INT64_MAX) - offset) {
        errno = EFBIG;
        return false;
    }
    return write_all(data, size, [fd, offset](const char* from, std::size_t count, std::uint64_t done) {
        return ::pwrite(fd, from, count, static_cast<off_t>(offset + done));
    });
}

// Unlike read_fully, this stops early at end of file and returns how many bytes came in. A short
// file therefore gives a count below size rather than a failure, and -1 comes only from a read
// error.
std::ptrdiff_t read_up_to(int fd, void* data, std::size_t size) noexcept {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::ptrdiff_t>(done);
}

// The copy gets the lowest free descriptor at or above 0 with close-on-exec set, or -1 on failure.
int duplicate_descriptor(int fd) noexcept { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Takes ownership of fd: if fdopen fails, it closes fd itself and keeps fdopen's errno across the
// close.
std::FILE* unbuffered_write_stream(int fd) noexcept {
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    // With no buffering, each fwrite goes straight to the descriptor.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace quelno::platform
