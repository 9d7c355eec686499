#pragma once
// The seam between the install script's `patch` command and the patch kinds.
// The installer holds an applier per kind; a kind whose entry is empty does
// nothing, as an unknown kind does, and the `assert` after it judges the target.

#include <array>

#include "package/patch_kinds.h"

namespace brennamor::package {

struct patch_appliers {
    std::array<patch_function, patch_kind_count> by_kind{};

    patch_function& operator[](patch_kind kind) noexcept { return by_kind[static_cast<std::size_t>(kind)]; }
    patch_function operator[](patch_kind kind) const noexcept { return by_kind[static_cast<std::size_t>(kind)]; }
};

// The appliers built into this program.
patch_appliers builtin_patch_appliers() noexcept;

}  // namespace brennamor::package
