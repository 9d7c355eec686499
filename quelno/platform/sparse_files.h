#pragma once
// Where a sparse file holds data: the holes between read as zeros and take no
// space, so a tool may pass over them without reading.

#include <cstdint>
#include <utility>
#include <vector>

namespace quelno::platform {

// The stretches [begin, end) of the first size bytes of the open file that
// hold data, in order. The whole [0, size) when the file system cannot tell.
std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents(int descriptor, std::uint64_t size);

}  // namespace quelno::platform
