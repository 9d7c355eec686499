#pragma once
// The journal of a file transaction and the file steps it is made of.
//
// Layout: the 8-byte magic, then records. A record is a 4-byte little-endian
// payload length, an 8-byte FNV-1a hash of the payload, then the payload:
//   'M' copied(1) source staged target   a move about to be staged
//   'X' staged                            that move's staging failed and was cleaned up
//   'C'                                   the decision to commit
// where each path is a 2-byte little-endian length and its bytes. Reading
// stops at the first record that is short or whose hash differs: it was cut
// by a kill and never counted.

#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "quelno/platform/file_transaction.h"

namespace quelno::platform::journal {

inline constexpr char magic[] = "BQTXJRN1";
inline constexpr std::size_t magic_size = sizeof magic - 1;
inline constexpr const char* journal_suffix = ".journal";

std::string move_record(const file_transaction::staged_move& move);
std::string cancel_record(const std::string& staged);
std::string commit_record();

struct contents {
    std::vector<file_transaction::staged_move> moves;
    bool committed = false;
};
// Reads the records that were written whole.
contents parse(const std::string& bytes);

// Runs the fault hook, if a test set one.
void fault_point(transaction_step step) noexcept;

// Writes all of data (in two parts around a fault point when a hook is set) and
// syncs it to the disk.
bool write_durably(int fd, const std::string& data, boost::system::error_code& error) noexcept;

// A rename preceded by its fault point.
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
bool exists(const std::string& path) noexcept;
boost::system::error_code last_error() noexcept;

}  // namespace quelno::platform::journal
