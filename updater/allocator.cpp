/*
 * Hands the package installer's allocations straight to malloc and free.
 */
#include "updater/allocator.h"

#include <cstdlib>

namespace brennamor_updater {

void* allocator::allocate(std::uint32_t size) { return std::malloc(size); }

void allocator::deallocate(void* pointer) { std::free(pointer); }

}  // namespace brennamor_updater
