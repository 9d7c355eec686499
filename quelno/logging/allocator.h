#pragma once
// Where the logger takes the little heap memory it needs (the log file object).

#include "quelno/allocator.h"

namespace quelno::logging {

using base_allocator = quelno::base_allocator;

}  // namespace quelno::logging
