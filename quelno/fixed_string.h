#pragma once
// A short name in an inline array, always NUL-terminated, holding at most N - 1 characters.

#include <cstddef>
#include <cstring>

namespace quelno {

template <std::size_t N>
class fixed_string {
    static_assert(N > 0);

public:
    fixed_string() noexcept : m_begin(m_data), m_end(m_data), m_capacity_end(m_data + N) { m_data[0] = '\0'; }

    // Callers keep names below N characters; a longer text is cut at N - 1 rather than overrun.
    explicit fixed_string(const char* text) noexcept : fixed_string() { assign(text, std::strlen(text)); }

    fixed_string(const fixed_string& other) noexcept : fixed_string() {
        assign(other.m_begin, other.size());
    }

    fixed_string& operator=(const fixed_string& other) noexcept {
        if (this != &other)
            assign(other.m_begin, other.size());
        return *this;
    }

    const char* c_str() const noexcept { return m_begin; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(m_end - m_begin); }
    static constexpr std::size_t capacity() noexcept { return N - 1; }

    friend bool operator==(const fixed_string& a, const fixed_string& b) noexcept {
        return a.size() == b.size() && std::memcmp(a.m_begin, b.m_begin, a.size()) == 0;
    }

private:
    void assign(const char* text, std::size_t length) noexcept {
        if (length > N - 1)
            length = N - 1;
        std::memmove(m_data, text, length);
        m_end = m_data + length;
        *m_end = '\0';
    }

    // begin always points at the inline array; the pointers are kept for the layout's sake.
    char* m_begin;
    char* m_end;
    char* m_capacity_end;
    char m_data[N];
};

}  // namespace quelno
