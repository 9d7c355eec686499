#pragma once
#include <cstdint>

namespace quelno::logging {

// Where the logger takes the little heap memory it needs (the log file object).
class base_allocator {
public:
    virtual void* allocate(std::uint32_t size) = 0;
    virtual void deallocate(void* pointer) = 0;

protected:
    ~base_allocator() = default;
};

}  // namespace quelno::logging
