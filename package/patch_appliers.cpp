/*
 * Fills each kind's slot of the appliers array with its table row's builtin applier.
 */
#include "package/patch_appliers.h"

namespace brennamor::package {

patch_appliers builtin_patch_appliers() noexcept {
    patch_appliers appliers;
    for (const patch_kind_entry& entry : patch_kind_table)
        appliers[entry.kind] = entry.builtin;
    return appliers;
}

}  // namespace brennamor::package
