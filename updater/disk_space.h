#pragma once
// Whether a folder's file system has room for a download before it is written.

#include <cstdint>
#include <string>

#include "quelno/platform/files.h"

namespace brennamor_updater {

// False also when the free space cannot be learnt: the write itself then tells.
inline bool free_space_below(const std::string& folder, std::uint64_t needed) {
    boost::system::error_code error;
    const std::uint64_t available = quelno::platform::free_space(folder, error);
    return !error && available < needed;
}

}  // namespace brennamor_updater
