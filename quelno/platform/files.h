#pragma once
// File-system questions the updater asks of the platform.

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace quelno::platform {

enum class path_kind { missing, file, directory };

path_kind query_path(const std::string& path) noexcept;

// Creates every missing folder of path. True when the folders exist afterwards.
bool create_folders(const std::string& path) noexcept;

// Bytes an unprivileged writer may still put on the volume that holds path.
std::uint64_t free_space(const std::string& path, boost::system::error_code& ec) noexcept;

// The user's documents folder: XDG_DOCUMENTS_DIR, else ~/.config/user-dirs.dirs, else ~/Documents.
std::string documents_folder();

// The effective user's name; empty when it cannot be found.
std::string user_name();

}  // namespace quelno::platform
