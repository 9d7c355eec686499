/*
 * Reports, for entries being shipped, the permission bits recorded in a file's status, and a
 * phrase naming the kind of an entry that is neither file nor folder.
 */
#include "quelno/platform/shipped_files.h"

#include <sys/stat.h>

namespace quelno::platform {

unsigned shipped_permission_bits(const std::string&, const file_status& status) {
    return static_cast<unsigned>(status.permission_bits);
}

const char* kind_of_special_entry(const std::string& path) noexcept {
    // lstat does not follow links, so a link is reported as a link, not as its target.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return "not a file or folder";
    const mode_t mode = status.st_mode;
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISFIFO(mode)) return "a pipe";
    return "not a file or folder";
}

}  // namespace quelno::platform
