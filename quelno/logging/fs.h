#pragma once
// The file layer under the log file: a file and the device that opens it.

#include <cstddef>
#include <cstdint>

#include "quelno/logging/allocator.h"

namespace quelno::logging {

enum seek_origin : int { seek_begin = 0, seek_current = 1, seek_end = 2 };
enum file_open_mode : int { open_create = 0, open_existing = 1, open_append = 2 };
enum file_access : int { access_write = 0, access_read = 1, access_read_write = 2 };

class base_fs_file {
public:
    virtual bool seek(std::int64_t offset, seek_origin origin) = 0;
    virtual std::int64_t tell() = 0;
    virtual std::size_t read(void* buffer, std::size_t size) = 0;
    virtual std::size_t write(const void* buffer, std::size_t size) = 0;
    virtual void flush() = 0;

protected:
    ~base_fs_file() = default;
};

class base_fs_device {
public:
    virtual base_fs_file* open(const char* name, file_open_mode mode, file_access access) = 0;
    virtual void close(base_fs_file* file) = 0;
    virtual bool erase(const char* name) = 0;
    // With name_is_file, creates the folders above name; otherwise name itself as a folder path.
    // True only when something was created.
    virtual bool create_path(const char* name, bool name_is_file) = 0;

protected:
    ~base_fs_device() = default;
};

// The system's device: the C library's buffered streams on POSIX, file handles
// shared for reading and deleting on Windows (the log stays readable while written).
class system_fs_device final : public base_fs_device {
public:
    explicit system_fs_device(base_allocator& allocator) noexcept : m_allocator(allocator) {}
    system_fs_device(const system_fs_device&) = delete;
    system_fs_device& operator=(const system_fs_device&) = delete;

    base_fs_file* open(const char* name, file_open_mode mode, file_access access) override;
    void close(base_fs_file* file) override;
    bool erase(const char* name) override;
    bool create_path(const char* name, bool name_is_file) override;

private:
    base_allocator& m_allocator;
};

// The name the program has always used for it.
using posix_fs_device = system_fs_device;

// The stream mode for an open request ("wb", "rb", "wb+", "rb+", "ab+"); both
// devices open files as the C library would with it.
const char* stream_mode(file_open_mode mode, file_access access) noexcept;

}  // namespace quelno::logging
