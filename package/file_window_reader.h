#pragma once
// Reads a file through a window of bytes read into memory, so that files of
// any length are read without holding them whole. The bytes are read, not
// mapped: a file that another program shortens while we read it gives a
// failed read, never a fault. One block (a peek) is at most view_size bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "package/allocated_buffer.h"
#include "quelno/platform/file_handle.h"

namespace brennamor::package {

class file_window_reader {
public:
    explicit file_window_reader(std::uint64_t view_size) noexcept;
    ~file_window_reader() = default;
    file_window_reader(const file_window_reader&) = delete;
    file_window_reader& operator=(const file_window_reader&) = delete;

    // Only a regular file opens; open_error() tells why another does not.
    bool open(const char* path) noexcept;
    const boost::system::error_code& open_error() const noexcept { return m_open_error; }
    std::uint64_t size() const noexcept { return m_size; }
    std::uint64_t position() const noexcept { return m_position; }
    std::uint64_t remaining() const noexcept { return m_size - m_position; }
    std::uint64_t view_size() const noexcept { return m_view_size; }
    // The file's permission bits (of 0777).
    int permission_bits() const noexcept { return m_mode; }

    // False past the end of the file.
    bool seek(std::uint64_t offset) noexcept;
    bool skip(std::uint64_t count) noexcept { return count <= remaining() && seek(m_position + count); }
    // Copies count bytes and moves past them; false when fewer remain or the
    // read fails (the position is then unknown).
    bool read(void* into, std::size_t count) noexcept;
    // The whole file in memory; null when it cannot be read whole. The
    // window is this file afterwards.
    const std::uint8_t* whole() noexcept;
    // The next count contiguous bytes, without moving; null when fewer
    // remain, count exceeds the view size or the read fails.
    const std::uint8_t* peek(std::uint64_t count) noexcept;

private:
    bool fill(std::uint64_t start, std::uint64_t length) noexcept;
    bool read_at(std::uint8_t* into, std::uint64_t length, std::uint64_t offset) noexcept;

    quelno::platform::file_handle m_file;
    boost::system::error_code m_open_error;
    std::uint64_t m_size = 0;
    int m_mode = 0;
    std::uint64_t m_position = 0;
    std::uint64_t m_view_size;
    allocated_buffer m_window;
    std::uint64_t m_window_start = 0;
    std::uint64_t m_window_length = 0;
};

// Why a reader did not open, for messages, when the reason is a refusal of a
// link that is not followed: ": reason"; "" otherwise, where the message
// alone has always said enough.
std::string reason_of(const file_window_reader& file);

}  // namespace brennamor::package
