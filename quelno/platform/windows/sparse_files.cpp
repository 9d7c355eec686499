/*
 * Lists the byte ranges of a file that hold allocated data, as begin and end pairs clipped to
 * size, by asking the file system for its allocated ranges. The answer arrives in batches of at
 * most 64 ranges, and each further query starts where the previous batch ended. If a query fails
 * for any reason other than more data waiting, the whole file from 0 to size is reported as one
 * extent.
 */
#include "quelno/platform/sparse_files.h"

#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>

namespace quelno::platform {

std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents(int descriptor, std::uint64_t size) {
    if (size == 0)
        return {};
    HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = 0;
    query.Length.QuadPart = static_cast<LONGLONG>(size);
    FILE_ALLOCATED_RANGE_BUFFER ranges[64];
    // The answer comes in pieces when it does not fit: ask again from the end of the last range.
    for (;;) {
        DWORD returned = 0;
        const bool complete = ::DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges,
                                                sizeof ranges, &returned, nullptr) != 0;
        // Any failure other than a partial answer counts the whole file as data.
        if (!complete && ::GetLastError() != ERROR_MORE_DATA)
            return {{0, size}};
        const std::size_t count = returned / sizeof ranges[0];
        // A partial answer with no ranges in it gives no point to resume from.
        if (!complete && count == 0)
            return {{0, size}};
        for (std::size_t i = 0; i < count; ++i) {
            const auto begin = static_cast<std::uint64_t>(ranges[i].FileOffset.QuadPart);
            // Ranges are clipped to size: a range at 4096 of length 8192 with size 10000 gives
            // 4096 to 10000.
            const auto end = std::min(size, begin + static_cast<std::uint64_t>(ranges[i].Length.QuadPart));
            if (begin < end)
                extents.emplace_back(begin, end);
        }
        if (complete)
            return extents;
        // The next query begins at the end of the last range in this batch.
        const std::uint64_t next = static_cast<std::uint64_t>(ranges[count - 1].FileOffset.QuadPart) +
                                   static_cast<std::uint64_t>(ranges[count - 1].Length.QuadPart);
        if (next >= size)
            return extents;
        query.FileOffset.QuadPart = static_cast<LONGLONG>(next);
        query.Length.QuadPart = static_cast<LONGLONG>(size - next);
    }
}

}  // namespace quelno::platform
