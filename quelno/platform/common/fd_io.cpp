// The loops over whole inputs that every backend shares: they need only
// read_up_to and write_fully from the backend.

#include "quelno/platform/fd_io.h"

namespace quelno::platform {

namespace {

// Hands each piece of the input to take until the input ends; false at a
// read error or when take refuses a piece.
template <typename Take>
bool read_pieces(int fd, Take take) {
    char buffer[65536];
    for (;;) {
        const std::ptrdiff_t got = read_up_to(fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got > 0 && !take(buffer, static_cast<std::size_t>(got)))
            return false;
        if (static_cast<std::size_t>(got) < sizeof buffer)
            return true;
    }
}

}  // namespace

bool read_to_end(int fd, std::string& bytes) {
    return read_pieces(fd, [&bytes](const char* piece, std::size_t size) {
        bytes.append(piece, size);
        return true;
    });
}

bool copy_to_end(int from, int to) noexcept {
    return read_pieces(from, [to](const char* piece, std::size_t size) { return write_fully(to, piece, size); });
}

}  // namespace quelno::platform
