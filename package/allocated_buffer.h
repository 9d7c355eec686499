#pragma once
// A block of bytes from the installer allocator, returned to it on destruction.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "package/installer_allocator.h"

namespace brennamor::package {

class allocated_buffer {
public:
    allocated_buffer() noexcept = default;
    ~allocated_buffer() { reset(); }
    allocated_buffer(const allocated_buffer&) = delete;
    allocated_buffer& operator=(const allocated_buffer&) = delete;
    allocated_buffer(allocated_buffer&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

    // False when the allocator cannot give size bytes (or size exceeds what it takes).
    bool allocate(std::uint64_t size) noexcept {
        reset();
        if (size > UINT32_MAX)
            return false;
        m_data = static_cast<std::uint8_t*>(installer_allocator().allocate(static_cast<std::uint32_t>(size)));
        m_size = m_data != nullptr ? static_cast<std::size_t>(size) : 0;
        return m_data != nullptr;
    }

    void reset() noexcept {
        if (m_data != nullptr)
            installer_allocator().deallocate(m_data);
        m_data = nullptr;
        m_size = 0;
    }

    std::uint8_t* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    explicit operator bool() const noexcept { return m_data != nullptr; }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace brennamor::package
