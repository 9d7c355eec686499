#pragma once
// The package installer's heap: the C++ runtime's plain allocation.

#include "package/allocator.h"

namespace brennamor_updater {

class allocator final : public brennamor::package::base_allocator {
public:
    void* allocate(std::uint32_t size) override;
    void deallocate(void* pointer) override;
};

}  // namespace brennamor_updater
