#pragma once
// Where the package installer takes its heap memory.

#include "quelno/allocator.h"

namespace brennamor::package {

using base_allocator = quelno::base_allocator;

}  // namespace brennamor::package
