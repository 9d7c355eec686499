#pragma once
// How much of a block of memory the system has backed with pages: what shows
// that a large allocation is only touched as far as it is used.

#include <cstddef>

namespace test_support {

// The pages of [block, block + size) resident in memory; SIZE_MAX when the
// system cannot say.
std::size_t resident_pages(const void* block, std::size_t size);

}  // namespace test_support
