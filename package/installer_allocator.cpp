#include "package/installer_allocator.h"

#include <atomic>
#include <cstdlib>

namespace brennamor::package {

namespace {

// malloc leaves large blocks untouched until they are written, so a reserved
// dictionary costs memory only as the stream fills it.
class heap_allocator final : public base_allocator {
public:
    void* allocate(std::uint32_t size) override { return std::malloc(size == 0 ? 1 : size); }
    void deallocate(void* pointer) override { std::free(pointer); }
};

heap_allocator default_allocator;
std::atomic<base_allocator*> current{nullptr};

}  // namespace

void set_installer_allocator(base_allocator* allocator) noexcept { current.store(allocator); }

base_allocator& installer_allocator() noexcept {
    base_allocator* allocator = current.load();
    return allocator != nullptr ? *allocator : default_allocator;
}

}  // namespace brennamor::package
