// What both devices share: the open modes and making the log's folders.

#include "quelno/logging/fs.h"

#include <string>

#include "quelno/platform/files.h"

namespace quelno::logging {

const char* stream_mode(file_open_mode mode, file_access access) noexcept {
    switch (access) {
    case access_write: return "wb";
    case access_read: return "rb";
    default: break;
    }
    switch (mode) {
    case open_create: return "wb+";
    case open_existing: return "rb+";
    default: return "ab+";
    }
}

bool system_fs_device::create_path(const char* name, bool name_is_file) {
    std::string path(name);
    if (name_is_file) {
        const std::size_t slash = path.find_last_of("/\\");
        if (slash == std::string::npos)
            return false;
        path.resize(slash);
    }
    // Reports whether a folder was made, as the log's callers expect.
    bool created = false;
    platform::create_folders(path, &created);
    return created;
}

}  // namespace quelno::logging
