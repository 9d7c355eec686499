#pragma once
// The file steps of a file transaction on POSIX; the records are in
// quelno/platform/common/transaction_records.h.

#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "quelno/platform/common/transaction_records.h"
#include "quelno/platform/file_transaction.h"

namespace quelno::platform::journal {

// Writes all of data (in two parts around a fault point when a hook is set) and
// syncs it to the disk.
bool write_durably(int fd, const std::string& data, boost::system::error_code& error) noexcept;

// A rename preceded by its fault point; both paths reached as confined_paths.h
// reaches them.
bool rename_path(const std::string& from, const std::string& to, boost::system::error_code& error) noexcept;

// Makes the names in folder (renames, removals) durable.
bool sync_folder(const std::string& folder, boost::system::error_code& error) noexcept;
// Syncs each distinct folder of the paths given.
bool sync_folders_of(const std::vector<std::string>& paths, boost::system::error_code& error);

// Puts staged files onto their targets in order (those still staged), removing
// the sources of copies. Idempotent, so recovery can run it again.
bool apply_commit(const std::vector<file_transaction::staged_move>& moves, boost::system::error_code& error);
// Puts staged files back at their sources, last move first (copies are removed).
bool apply_rollback(const std::vector<file_transaction::staged_move>& moves, boost::system::error_code& error);

std::string folder_of(const std::string& path);
// path made whole against the working folder, without a trailing slash.
std::string absolute(const std::string& path);
// Whether a component of path is "." or "..".
bool has_dot_component(const std::string& path);
bool exists(const std::string& path) noexcept;
// Removes the file at path (true when it is not there).
bool remove_file(const std::string& path, boost::system::error_code& error) noexcept;
boost::system::error_code last_error() noexcept;

}  // namespace quelno::platform::journal
