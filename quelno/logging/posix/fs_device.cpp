#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "quelno/logging/fs.h"
#include "quelno/platform/files.h"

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
    std::size_t read(void* buffer, std::size_t size) override { return std::fread(buffer, 1, size, m_stream); }
    std::size_t write(const void* buffer, std::size_t size) override {
        return std::fwrite(buffer, 1, size, m_stream);
    }
    void flush() override { std::fflush(m_stream); }

    void close() noexcept {
        if (m_stream != nullptr)
            std::fclose(m_stream);
        m_stream = nullptr;
    }

private:
    std::FILE* m_stream;
};

}  // namespace

const char* stream_mode(file_open_mode mode, file_access access) noexcept {
    switch (access) {
    case access_write: return "wb";
    case access_read: return "rb";
    default: break;
    }
    switch (mode) {
    case open_create: return "wb+";
    case open_existing: return "rb+";
    default: return "ab+";
    }
}

base_fs_file* posix_fs_device::open(const char* name, file_open_mode mode, file_access access) {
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

void posix_fs_device::close(base_fs_file* file) {
    if (file == nullptr)
        return;
    auto* posix_file = static_cast<posix_fs_file*>(file);
    posix_file->close();
    posix_file->~posix_fs_file();
    m_allocator.deallocate(posix_file);
}

bool posix_fs_device::erase(const char* name) { return std::remove(name) == 0; }

bool posix_fs_device::create_path(const char* name, bool name_is_file) {
    std::string path(name);
    if (name_is_file) {
        const std::size_t slash = path.find_last_of("/\\");
        if (slash == std::string::npos)
            return false;
        path.resize(slash);
    }
    // Reports whether a folder was made, as the log's callers expect.
    bool created = false;
    platform::create_folders(path, &created);
    return created;
}

}  // namespace quelno::logging
