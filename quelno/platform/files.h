#pragma once
// File-system questions the updater asks of the platform.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace quelno::platform {

enum class path_kind { missing, file, directory };

path_kind query_path(const std::string& path) noexcept;

// Creates every missing folder of path. True when the folders exist afterwards;
// *created (when given) tells whether this call made at least one of them.
bool create_folders(const std::string& path, bool* created = nullptr) noexcept;

// Bytes an unprivileged writer may still put on the volume that holds path.
std::uint64_t free_space(const std::string& path, boost::system::error_code& ec) noexcept;

// Reads exactly size bytes from the start of the regular file at path. A
// symbolic link is refused (ELOOP), as is a file shorter than size.
bool read_file_start(const std::string& path, void* out, std::size_t size, boost::system::error_code& ec) noexcept;

// Replaces the contents of the regular file at path (created when missing) by
// the bytes. A symbolic link is refused (ELOOP), never written through.
bool replace_file_contents(const std::string& path, const void* data, std::size_t size,
                           boost::system::error_code& ec) noexcept;

// Opens the regular file at path for writing, created (0644 less the umask)
// when missing and emptied when there. A symbolic link is refused (ELOOP),
// never written through, as is anything but a regular file. The descriptor
// is closed on exec; -1 with ec on failure.
int open_for_writing(const std::string& path, boost::system::error_code& ec) noexcept;

// Size of the regular file at path; a link or anything else is an error.
std::uint64_t regular_file_size(const std::string& path, boost::system::error_code& ec) noexcept;

// Removes the file at path (a link itself, not what it names).
bool remove_file(const std::string& path, boost::system::error_code& ec) noexcept;

// True when path itself is a symbolic link.
bool is_symbolic_link(const std::string& path) noexcept;

// The user's documents folder: XDG_DOCUMENTS_DIR, else ~/.config/user-dirs.dirs, else ~/Documents.
std::string documents_folder();

// The effective user's name; empty when it cannot be found.
std::string user_name();

}  // namespace quelno::platform
