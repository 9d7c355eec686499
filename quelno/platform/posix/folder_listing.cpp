/*
 * Lists a folder's entries sorted by name, leaving out . and .., each with its kind read through
 * lstat of folder/name.
 */
#include "quelno/platform/folder_listing.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace quelno::platform {

bool list_folder(const std::string& folder, std::vector<folder_entry>& entries) {
    entries.clear();
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr)
        return false;
    // readdir signals errors only through errno, so errno is reset before each call to tell the
    // end of the listing from a failure.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        file_status status;
        // An entry whose status cannot be read, such as one removed in the meantime, is left out
        // without failing the listing.
        if (status_of(folder + "/" + name, status, false))
            entries.push_back({name, status.kind});
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    std::sort(entries.begin(), entries.end(),
              [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
    // errno is restored after closedir and the sort, so the caller sees readdir's error.
    errno = error;
    return error == 0;
}

}  // namespace quelno::platform
