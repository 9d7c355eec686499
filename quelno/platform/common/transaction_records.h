#pragma once
// The records of a file transaction's journal, the same on every platform.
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
// Whether a test set a fault hook (records are then written in two parts).
bool fault_hook_set() noexcept;

}  // namespace quelno::platform::journal
