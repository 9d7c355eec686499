#pragma once
// The heap of an install run. The updater makes its allocator the installer's
// for the duration of a run; without one the runtime heap serves.

#include <cstdint>

#include "package/allocator.h"

namespace brennamor::package {

void set_installer_allocator(base_allocator* allocator) noexcept;

// The allocator in force: the one set, else the runtime heap.
base_allocator& installer_allocator() noexcept;

}  // namespace brennamor::package
