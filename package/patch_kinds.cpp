/*
 * Finds a kind's table row by exact name, or returns null when no row has that name.
 */
#include "package/patch_kinds.h"

namespace brennamor::package {

const patch_kind_entry* find_patch_kind(std::string_view name) noexcept {
    for (const patch_kind_entry& entry : patch_kind_table)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

}  // namespace brennamor::package
