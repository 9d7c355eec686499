#pragma once
// The walk over the whole script, once it has arrived, that sizes the
// progress of its steps before any of them runs.

#include <array>
#include <string_view>

#include "package/installer_types.h"
#include "package/patch_kinds.h"

namespace brennamor::package {

// Adds each assert's SIZE to the totals of the steps it measures: the assert
// itself, and the patch before it (an rbspatch split by its delta share).
// ratio becomes the delta share of the script's last rbspatch line.
void prescan_script(std::string_view script, std::array<progress_data, step_record_count>& records, float& ratio);

}  // namespace brennamor::package
