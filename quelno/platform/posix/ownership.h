#pragma once
// Who could have changed a file or a folder's entries, as the POSIX backends
// judge it when other users of the machine may be hostile.

#include <sys/stat.h>
#include <unistd.h>

namespace quelno::platform::ownership {

// Root can do anything to our files anyway; any other owner could change them.
inline bool ours_or_roots(const struct stat& info) noexcept { return info.st_uid == ::geteuid() || info.st_uid == 0; }

inline bool writable_by_others(const struct stat& info) noexcept { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whether no one but the owner (and root) can add, rename or remove entries
// of a folder: group and others may not write it, or, when sticky_allowed,
// it is sticky (there each user may rename or remove only their own entries).
inline bool entries_fixed_by_owner(const struct stat& folder, bool sticky_allowed) noexcept {
    return !writable_by_others(folder) || (sticky_allowed && (folder.st_mode & S_ISVTX) != 0);
}

}  // namespace quelno::platform::ownership
