#pragma once
// The patch kinds of the install script's `patch` command, in one table: the
// name a script line gives, the step records its work advances and the applier
// built into this program. Adding a kind means a row here and its applier.
//
// Each applier takes the source (old) path, the patch path and the target (new)
// path, reports its failures through package_error and tells how it ended.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "package/installer_types.h"

namespace brennamor::package {

// How a patch ended. The install script goes on either way (the assert after
// the patch judges the target); the result tells hosts and tools the failures apart.
enum class patch_result : std::uint8_t {
    applied = 0,
    corrupt,           // the patch is damaged, or asks for more than its files hold
    version_mismatch,  // the patch was made for another source
    io_error,          // a file could not be opened, read, written or put in place
    no_memory,
    tool_failed,       // the external patch program could not run or failed
};

// The installer's five step records, in the order it holds them.
enum step_record : std::size_t {
    step_assert = 0,          // type 1: bytes checked by assert
    step_rbspatch_delta = 1,  // type 4: an rbspatch's bsdiff blocks
    step_rbspatch_copy = 2,   // type 5: an rbspatch's copies
    step_bspatch = 3,         // type 3
    step_mspatch = 4,         // type 2
    step_record_count = 5,
};
inline constexpr std::array<std::uint32_t, step_record_count> step_record_types = {1, 4, 5, 3, 2};
// The order in which the installer reports the records' totals once the script has arrived.
inline constexpr std::array<step_record, step_record_count> step_report_order = {
    step_assert, step_rbspatch_delta, step_rbspatch_copy, step_mspatch, step_bspatch};

// The two progress records a patch's work advances and the delta share the
// script's pre-scan recorded. A kind split by the delta share (rbspatch: bsdiff
// blocks against literal data and source copies) advances them as it runs.
struct rbspatch_progress {
    progress_data& delta;
    progress_data& copy;
    const progress_callback& report;
    float ratio;
};

using patch_function = patch_result (*)(rbspatch_progress& progress, const char* source, const char* patch,
                                        const char* target, const error_callback&);

// A bsdiff body after a 4-byte target length, applied in memory.
patch_result apply_bspatch(const char* source, const char* patch, const char* target, const error_callback& on_error);

// Block operations over windows of the source and the patch read into memory.
patch_result apply_rbspatch(rbspatch_progress& progress, const char* source, const char* patch, const char* target,
                            const error_callback& on_error);

// The window length of apply_rbspatch. Tests pass small ones to cross windows
// with small files; any value is rounded up to a whole number of pages.
inline constexpr std::uint64_t rbspatch_view_size = 256u << 20;
patch_result apply_rbspatch_with_view(rbspatch_progress& progress, const char* source, const char* patch,
                                      const char* target, const error_callback& on_error, std::uint64_t view_size);

// Runs the apatch program that sits beside this executable.
patch_result apply_mspatch(const char* source, const char* patch, const char* target, const error_callback& on_error);

// A whole-file applier as the table holds it: its step moves after it, by the
// size of the assert that checks its target.
template <patch_result (*apply)(const char*, const char*, const char*, const error_callback&)>
patch_result whole_file(rbspatch_progress&, const char* source, const char* patch, const char* target,
                        const error_callback& on_error) {
    return apply(source, patch, target, on_error);
}

// A kind's row number in the table; none, after the last, for a name the table does not hold.
enum class patch_kind : std::size_t { rbspatch, bspatch, mspatch, none };

struct patch_kind_entry {
    std::string_view name;  // as the script's `patch` line names the kind
    patch_kind kind;
    // Split kinds take a delta share after the target, have their assert's size
    // divided between delta_step and copy_step by it, and advance both records
    // themselves; a whole-file kind's assert size goes to delta_step alone.
    bool split_by_ratio;
    step_record delta_step;
    step_record copy_step;
    patch_function builtin;
};

inline constexpr patch_kind_entry patch_kind_table[] = {
    {"rbspatch", patch_kind::rbspatch, true, step_rbspatch_delta, step_rbspatch_copy, apply_rbspatch},
    {"bspatch", patch_kind::bspatch, false, step_bspatch, step_bspatch, whole_file<apply_bspatch>},
    {"mspatch", patch_kind::mspatch, false, step_mspatch, step_mspatch, whole_file<apply_mspatch>},
};
inline constexpr std::size_t patch_kind_count = std::size(patch_kind_table);

constexpr bool rows_follow_the_kinds() {
    for (std::size_t row = 0; row < patch_kind_count; ++row)
        if (static_cast<std::size_t>(patch_kind_table[row].kind) != row)
            return false;
    return static_cast<std::size_t>(patch_kind::none) == patch_kind_count;
}
static_assert(rows_follow_the_kinds(), "each kind's row is at its number, and none follows the last");

// The row of a kind's name, or nothing.
const patch_kind_entry* find_patch_kind(std::string_view name) noexcept;

}  // namespace brennamor::package
