/*
 * Implements the device's open, close and erase on C stdio streams. open builds a posix_fs_file
 * around an fopen stream, in memory taken from the device's allocator. close undoes that in
 * reverse order: it closes the stream, destroys the object and returns the memory.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "quelno/logging/fs.h"

namespace quelno::logging {

namespace {

// One buffered stream of the C library.
class posix_fs_file final : public base_fs_file {
public:
    explicit posix_fs_file(std::FILE* stream) noexcept : m_stream(stream) {}
    posix_fs_file(const posix_fs_file&) = delete;
    posix_fs_file& operator=(const posix_fs_file&) = delete;

    bool seek(std::int64_t offset, seek_origin origin) override {
        const int whence = origin == seek_begin ? SEEK_SET : origin == seek_current ? SEEK_CUR : SEEK_END;
        return fseeko(m_stream, static_cast<off_t>(offset), whence) == 0;
    }
    std::int64_t tell() override { return static_cast<std::int64_t>(ftello(m_stream)); }
    // Element size 1 makes fread and fwrite return byte counts, which are short on end of file or
    // error.
    std::size_t read(void* buffer, std::size_t size) override { return std::fread(buffer, 1, size, m_stream); }
    std::size_t write(const void* buffer, std::size_t size) override {
        return std::fwrite(buffer, 1, size, m_stream);
    }
    void flush() override { std::fflush(m_stream); }

    void close() noexcept {
        if (m_stream != nullptr)
            std::fclose(m_stream);
        // Nulling the stream makes a second close do nothing.
        m_stream = nullptr;
    }

private:
    std::FILE* m_stream;
};

}  // namespace

base_fs_file* system_fs_device::open(const char* name, file_open_mode mode, file_access access) {
    // Memory is taken before the file is opened, so a failed allocation leaves no stream to undo.
    void* memory = m_allocator.allocate(sizeof(posix_fs_file));
    if (memory == nullptr)
        return nullptr;
    std::FILE* stream = std::fopen(name, stream_mode(mode, access));
    if (stream == nullptr) {
        m_allocator.deallocate(memory);
        return nullptr;
    }
    return new (memory) posix_fs_file(stream);
}

void system_fs_device::close(base_fs_file* file) {
    if (file == nullptr)
        return;
    // The cast relies on the file having come from this device's open.
    auto* posix_file = static_cast<posix_fs_file*>(file);
    posix_file->close();
    posix_file->~posix_fs_file();
    m_allocator.deallocate(posix_file);
}

// std::remove returns 0 only on success.
bool system_fs_device::erase(const char* name) { return std::remove(name) == 0; }

}  // namespace quelno::logging
