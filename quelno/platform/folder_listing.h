#pragma once
// The entries of one folder, in a fixed order so that what is done with them
// does not depend on how the file system happens to store them.

#include <string>
#include <vector>

#include "quelno/platform/file_handle.h"

namespace quelno::platform {

struct folder_entry {
    std::string name;
    // What the entry itself is: a link is a link, whatever it names.
    file_kind kind = file_kind::other;
};

// The entries of folder but "." and "..", sorted by name (bytewise). False
// with errno when the folder cannot be read; an entry that goes away while it
// is listed is left out.
bool list_folder(const std::string& folder, std::vector<folder_entry>& entries);

}  // namespace quelno::platform
