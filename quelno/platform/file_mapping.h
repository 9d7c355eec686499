#pragma once
// A whole file mapped read-only into memory, for a tool that reads its own
// inputs at random and lets the system page them in. Not for files another
// program may shorten meanwhile: reading past the new end faults instead of
// failing.

#include <cstddef>
#include <cstdint>

namespace quelno::platform {

class file_mapping {
public:
    file_mapping() noexcept = default;
    ~file_mapping() { reset(); }
    file_mapping(file_mapping&& other) noexcept;
    file_mapping& operator=(file_mapping&& other) noexcept;
    file_mapping(const file_mapping&) = delete;
    file_mapping& operator=(const file_mapping&) = delete;

    // Maps the whole regular file open as descriptor, which may be closed
    // afterwards. An empty file maps to an empty view. False with errno
    // (EINVAL for anything but a regular file); nothing is mapped then.
    bool map(int descriptor) noexcept;
    // Unmaps what is mapped.
    void reset() noexcept;

    bool is_mapped() const noexcept { return m_data != nullptr; }
    // Not null once mapped, even for an empty file.
    const std::uint8_t* data() const noexcept { return m_data; }
    std::uint64_t size() const noexcept { return m_size; }

private:
    const std::uint8_t* m_data = nullptr;
    std::uint64_t m_size = 0;
};

// The size of a page of memory, the unit in which the system maps files.
std::size_t memory_page_size() noexcept;

}  // namespace quelno::platform
