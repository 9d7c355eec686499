#pragma once
// Makes rbspatch files (see package/rbspatch_format.h) for large files that
// change little. Unchanged stretches become source copies: they are found
// first where the previous match leads (edits in place), then through a hash
// index of the old file's blocks (moved or shifted data); zero stretches and
// holes become zero runs; what is left becomes bsdiff blocks against the old
// bytes around the same place, or literal data when those do not help.

#include <cstdint>
#include <string>

namespace brennamor::patch_tools {

struct rbspatch_options {
    // The applier's window length: no block of the patch may exceed it.
    std::uint64_t view_size = 256u << 20;
};

struct rbspatch_stats {
    std::uint64_t source_copied = 0, zeros = 0, literal = 0, delta = 0;
};

bool make_rbspatch(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                   const rbspatch_options& options, rbspatch_stats& stats, std::string& error);

}  // namespace brennamor::patch_tools
