/*
 * Manages a byte count over storage supplied by the owner, growing it only through an optional
 * buffer_allocator. append goes through resize, and resize calls reallocate only when the new size
 * exceeds the capacity. Without an allocator, or when the allocator returns null, growth is
 * reported or refused and size and storage stay as they were.
 */
#pragma once
// A byte buffer over storage that its owner provides. A buffer without an
// allocator cannot grow: needing more room is a broken invariant.

#include <cstdint>
#include <cstring>

#include "quelno/debug/check.h"

namespace quelno::network_core {

class buffer_allocator {
public:
    // Returns storage for the new capacity, or null to refuse; on null the buffer keeps its old
    // pointer.
    virtual std::uint8_t* reallocate(std::uint8_t* data, std::uint32_t capacity) = 0;

protected:
    // Protected and non-virtual, so an allocator cannot be deleted through this base.
    ~buffer_allocator() = default;
};

class mutable_buffer {
public:
    mutable_buffer(std::uint8_t* storage, std::uint32_t capacity, buffer_allocator* allocator = nullptr) noexcept
        : m_allocator(allocator), m_data(storage), m_capacity(capacity) {}

    mutable_buffer(const mutable_buffer&) = delete;
    mutable_buffer& operator=(const mutable_buffer&) = delete;

    void append(const void* bytes, std::uint32_t count) {
        const std::uint32_t old_size = m_size;
        resize(old_size + count);
        // A failed resize leaves m_size at old_size; the check then skips the copy.
        if (m_size == old_size + count && count != 0)
            std::memcpy(m_data + old_size, bytes, count);
    }

    void resize(std::uint32_t size) {
        if (size > m_capacity) {
            // Capacity doubles until it fits: 16 with a need of 40 becomes 32, then 64. An empty
            // buffer takes exactly the size asked for.
            std::uint64_t capacity = m_capacity != 0 ? m_capacity : size;
            while (capacity < size)
                capacity *= 2;
            // Doubling is done in 64 bits and clamped, so the capacity passed never wraps around.
            if (!reallocate(static_cast<std::uint32_t>(capacity > UINT32_MAX ? UINT32_MAX : capacity)))
                return;
        }
        m_size = size;
    }

    std::uint8_t* data() noexcept { return m_data; }
    const std::uint8_t* data() const noexcept { return m_data; }
    std::uint32_t size() const noexcept { return m_size; }
    std::uint32_t capacity() const noexcept { return m_capacity; }

private:
    bool reallocate(std::uint32_t need) {
        if (m_allocator == nullptr) {
            QUELNO_REPORT("quelno/network_core/mutable_buffer_inline", "quelno::network_core::mutable_buffer::reallocate",
                          63, "mutable buffer overflow: size[%d], capacity[%d], need[%d]", static_cast<int>(m_size),
                          static_cast<int>(m_capacity), static_cast<int>(need));
            return false;
        }
        std::uint8_t* data = m_allocator->reallocate(m_data, need);
        if (data == nullptr)
            return false;
        m_data = data;
        m_capacity = need;
        return true;
    }

    buffer_allocator* m_allocator;
    std::uint8_t* m_data;
    std::uint32_t m_capacity;
    std::uint32_t m_size = 0;
};

}  // namespace quelno::network_core
