#include "package/patch_appliers.h"

#include "package/patch_kinds.h"

namespace brennamor::package {

patch_appliers builtin_patch_appliers() noexcept {
    patch_appliers appliers;
    appliers.bspatch = apply_bspatch;
    appliers.rbspatch = apply_rbspatch;
    appliers.mspatch = apply_mspatch;
    return appliers;
}

}  // namespace brennamor::package
