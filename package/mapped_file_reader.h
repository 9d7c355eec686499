#pragma once
// Reads a file through one read-only memory-mapped window at a time, so that
// files of any length are read without holding them in memory. A window is
// view_size bytes plus one page, so any run of up to view_size bytes fits in
// one window wherever it starts.

#include <cstddef>
#include <cstdint>

namespace brennamor::package {

class mapped_file_reader {
public:
    explicit mapped_file_reader(std::uint64_t view_size) noexcept;
    ~mapped_file_reader();
    mapped_file_reader(const mapped_file_reader&) = delete;
    mapped_file_reader& operator=(const mapped_file_reader&) = delete;

    bool open(const char* path) noexcept;
    std::uint64_t size() const noexcept { return m_size; }
    std::uint64_t position() const noexcept { return m_position; }
    std::uint64_t remaining() const noexcept { return m_size - m_position; }
    std::uint64_t view_size() const noexcept { return m_view_size; }

    // False past the end of the file.
    bool seek(std::uint64_t offset) noexcept;
    bool skip(std::uint64_t count) noexcept { return count <= remaining() && seek(m_position + count); }
    // Copies count bytes and moves past them; false (nothing moved) when fewer remain.
    bool read(void* into, std::size_t count) noexcept;
    // The whole file in one mapping, read ahead in one go; for files read
    // whole (null when the mapping fails). The window is this mapping afterwards.
    const std::uint8_t* whole() noexcept;
    // The next count contiguous bytes in the mapping, without moving; null when
    // fewer remain, count exceeds the view size or the mapping fails.
    const std::uint8_t* peek(std::uint64_t count) noexcept;

private:
    bool map_at(std::uint64_t offset, std::uint64_t length, int flags) noexcept;
    void unmap() noexcept;

    int m_file = -1;
    std::uint64_t m_size = 0;
    std::uint64_t m_position = 0;
    std::uint64_t m_view_size;
    std::uint64_t m_page;
    const std::uint8_t* m_view = nullptr;
    std::uint64_t m_view_start = 0;
    std::uint64_t m_view_length = 0;
};

}  // namespace brennamor::package
