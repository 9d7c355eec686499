/*
 * Lists the byte ranges of a file that hold data, as (start, end) pairs, by alternating SEEK_DATA
 * and SEEK_HOLE from offset 0 up to size.
 */
#include "quelno/platform/sparse_files.h"

#include <unistd.h>

#include <cerrno>

namespace quelno::platform {

std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents(int descriptor, std::uint64_t size) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    off_t position = 0;
    const off_t end = static_cast<off_t>(size);
    while (position < end) {
        const off_t data = ::lseek(descriptor, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole is left
            // Any other lseek failure treats the whole file as data: one extent (0, size).
            return {{0, size}};
        }
        off_t hole = ::lseek(descriptor, data, SEEK_HOLE);
        // A failed hole lookup, or a hole beyond size, ends the extent at size.
        if (hole < 0 || hole > end)
            hole = end;
        extents.emplace_back(static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole));
        position = hole;
    }
    return extents;
}

}  // namespace quelno::platform
