#pragma once
// A list of bounded size over storage that its owner provides (an array inside
// the owning object or on the stack). It never allocates and never frees.
// Running out of room is a broken invariant, not a condition to handle.

#include <cstddef>
#include <type_traits>

#include "quelno/failed_check.h"
#include "quelno/type_name.h"

namespace quelno {

template <typename T>
class buffer_vector {
public:
    buffer_vector(T* storage, std::size_t capacity) noexcept
        : m_begin(storage), m_end(storage), m_capacity_end(storage + capacity) {}

    buffer_vector(const buffer_vector&) = delete;
    buffer_vector& operator=(const buffer_vector&) = delete;

    void push_back(const T& value) {
        if (m_end == m_capacity_end) {
            report_overflow();
            return;
        }
        *m_end = value;
        ++m_end;
    }

    // Moves every later element one place down, in order.
    void erase(T* position) {
        for (T* p = position; p + 1 < m_end; ++p)
            *p = *(p + 1);
        --m_end;
    }

    void clear() noexcept { m_end = m_begin; }

    std::size_t size() const noexcept { return static_cast<std::size_t>(m_end - m_begin); }
    std::size_t capacity() const noexcept { return static_cast<std::size_t>(m_capacity_end - m_begin); }
    bool empty() const noexcept { return m_end == m_begin; }
    bool full() const noexcept { return m_end == m_capacity_end; }

    T* begin() noexcept { return m_begin; }
    T* end() noexcept { return m_end; }
    const T* begin() const noexcept { return m_begin; }
    const T* end() const noexcept { return m_end; }
    T& operator[](std::size_t i) noexcept { return m_begin[i]; }
    const T& operator[](std::size_t i) const noexcept { return m_begin[i]; }
    T& back() noexcept { return *(m_end - 1); }

private:
    [[gnu::noinline, gnu::cold]] void report_overflow() {
        // The report names the instance with its element type spelled out.
        char function[256];
        format_function_name(function, sizeof function, "quelno::buffer_vector<", type_name<T>(), ">::push_back");
        QUELNO_REPORT("quelno/buffer_vector_inline", function, 305, "buffer overflow");
    }

    T* m_begin;
    T* m_end;
    T* m_capacity_end;
};

// A buffer_vector together with its inline storage.
template <typename T, std::size_t N>
class inline_buffer_vector : public buffer_vector<T> {
public:
    inline_buffer_vector() noexcept : buffer_vector<T>(m_storage, N) {}

private:
    T m_storage[N];
};

}  // namespace quelno
