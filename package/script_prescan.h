#pragma once
// The walk over the whole script, once it has arrived, that sizes the
// progress of its steps before any of them runs.

#include <array>
#include <string_view>

#include "package/installer_types.h"

namespace brennamor::package {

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

// The kind of the patch an assert checks: the assert's size is that patch's work.
enum class patch_kind { none = 0, rbspatch = 1, bspatch = 2, mspatch = 3 };
patch_kind patch_kind_of(std::string_view name) noexcept;

// Adds each assert's SIZE to the totals of the steps it measures: the assert
// itself, and the patch before it (an rbspatch split by its delta share).
// ratio becomes the delta share of the script's last rbspatch line.
void prescan_script(std::string_view script, std::array<progress_data, step_record_count>& records, float& ratio);

}  // namespace brennamor::package
