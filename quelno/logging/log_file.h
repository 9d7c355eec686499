#pragma once
// The one log file of the process, with an index of line starts and a recursive lock.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "quelno/buffer_vector.h"
#include "quelno/logging/fs.h"

namespace quelno::logging {

class log_file {
public:
    static constexpr std::size_t max_index_entries = 4096;
    static constexpr std::uint32_t lines_per_index_entry = 256;

    // Creates the folders of name and opens it anew ("wb+"), replacing an older log.
    log_file(base_fs_device& device, base_allocator& allocator, const char* name);
    ~log_file();
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;

    bool is_open() const noexcept { return m_file != nullptr; }
    const char* name() const noexcept { return m_name; }

    void write(const char* text, std::size_t length);
    void flush();
    // Copies the log to name; with no name, or the log's own name, only flushes.
    void copy_to(const char* name);

    // Writers take the lock around a line and its line end so the two stay together.
    std::recursive_mutex& lock() noexcept { return m_lock; }

    const buffer_vector<int>& line_index() const noexcept { return m_line_index; }
    std::uint32_t lines_written() const noexcept { return m_lines; }
    std::uint64_t bytes_written() const noexcept { return m_bytes; }

private:
    base_fs_device& m_device;
    base_allocator& m_allocator;
    base_fs_file* m_file = nullptr;
    char* m_name = nullptr;
    int m_index_storage[max_index_entries];
    buffer_vector<int> m_line_index;
    std::recursive_mutex m_lock;
    std::uint32_t m_lines = 0;
    std::uint64_t m_bytes = 0;
};

}  // namespace quelno::logging
