#pragma once
// What a publisher's tool records of the entries of a game folder it ships,
// where systems differ: the permission bits of a file, and words for an entry
// that is neither a file nor a folder.

#include <string>

#include "quelno/platform/file_handle.h"

namespace quelno::platform {

// The permission bits (of 0777) shipped for the regular file at path, which
// status_of described as status.
unsigned shipped_permission_bits(const std::string& path, const file_status& status);

// What the entry at path is, for a message about one that is neither a
// regular file nor a folder: "a symbolic link", "a pipe", "a device"...
const char* kind_of_special_entry(const std::string& path) noexcept;

}  // namespace quelno::platform
