#pragma once
// The one allocator interface of the program: where a component that must not
// assume the C++ heap (the logger, the package installer) takes its memory.

#include <cstdint>

namespace quelno {

class base_allocator {
public:
    virtual void* allocate(std::uint32_t size) = 0;
    virtual void deallocate(void* pointer) = 0;

protected:
    ~base_allocator() = default;
};

}  // namespace quelno
