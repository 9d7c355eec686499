#pragma once
#include <cstdint>

namespace brennamor::package {

// Where the package installer takes its heap memory.
class base_allocator {
public:
    virtual void* allocate(std::uint32_t size) = 0;
    virtual void deallocate(void* pointer) = 0;

protected:
    ~base_allocator() = default;
};

}  // namespace brennamor::package
