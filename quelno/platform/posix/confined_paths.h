#pragma once
// How the POSIX backends reach a path under the rule of confined_folders.h:
// every file step of theirs that names a path goes through here, so that a
// path below a confined folder is never resolved by the system alone.

#include <sys/types.h>

#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "quelno/platform/file_handle.h"

namespace quelno::platform::confined {

// An opened folder, shared: walks of paths in the same folder reuse it.
using shared_folder = std::shared_ptr<const file_handle>;

// The folder that holds a path's last name, and that name. The folder is an
// O_PATH descriptor: good for the *at calls, not for reading.
struct parent_folder {
    shared_folder folder;
    std::string name;

    int fd() const noexcept { return folder ? folder->get() : -1; }
};

// Opens the folder that holds path's last name. Below a confined folder the
// way there follows only trusted links; elsewhere the system resolves it.
bool open_parent(const std::string& path, parent_folder& parent, boost::system::error_code& error) noexcept;

// Opens what path names with open's flags (O_CLOEXEC and O_NOFOLLOW are
// added). Below a confined folder a link as the last name is followed when
// it is trusted, and refused otherwise; elsewhere only O_CLOEXEC is added
// and open resolves the path as it always did. -1 with error on failure.
int open_path(const std::string& path, int flags, mode_t mode, boost::system::error_code& error) noexcept;

// What the last name is, itself (a link is described, not followed).
bool status_at(const parent_folder& parent, struct stat& info, boost::system::error_code& error) noexcept;

// Renames one path onto another, each reached as open_parent reaches it.
bool rename(const std::string& from, const std::string& to, boost::system::error_code& error) noexcept;

}  // namespace quelno::platform::confined
