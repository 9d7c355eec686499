#pragma once
// Whether a folder's file system has room for a download before it is written.

#include <sys/statvfs.h>

#include <cstdint>
#include <string>

namespace brennamor_updater {

// False also when the free space cannot be learnt: the write itself then tells.
inline bool free_space_below(const std::string& folder, std::uint64_t needed) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return false;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize) < needed;
}

}  // namespace brennamor_updater
