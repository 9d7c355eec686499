// The log's files on Windows handles. Every file is opened shared for reading,
// writing and deleting: the log can be read (and copied away) while it is
// written, as it can on POSIX.

#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "quelno/logging/fs.h"
#include "quelno/platform/windows/wide_text.h"

namespace quelno::logging {

namespace {

// How CreateFileW opens a file for one of stream_mode's modes, as fopen would.
struct open_request {
    DWORD access = 0;
    DWORD disposition = 0;
    bool append = false;
};

open_request request_for(const char* mode) noexcept {
    open_request request;
    const bool update = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r':
        request.access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
        request.disposition = OPEN_EXISTING;
        break;
    case 'w':
        request.access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
        request.disposition = CREATE_ALWAYS;
        break;
    default:
        request.access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
        request.disposition = OPEN_ALWAYS;
        request.append = true;
        break;
    }
    return request;
}

class windows_fs_file final : public base_fs_file {
public:
    windows_fs_file(HANDLE handle, bool append) noexcept : m_handle(handle), m_append(append) {}
    windows_fs_file(const windows_fs_file&) = delete;
    windows_fs_file& operator=(const windows_fs_file&) = delete;

    bool seek(std::int64_t offset, seek_origin origin) override {
        const DWORD method = origin == seek_begin ? FILE_BEGIN : origin == seek_current ? FILE_CURRENT : FILE_END;
        LARGE_INTEGER distance;
        distance.QuadPart = offset;
        return ::SetFilePointerEx(m_handle, distance, nullptr, method) != 0;
    }
    std::int64_t tell() override {
        LARGE_INTEGER none{};
        LARGE_INTEGER position{};
        if (::SetFilePointerEx(m_handle, none, &position, FILE_CURRENT) == 0)
            return -1;
        return position.QuadPart;
    }
    std::size_t read(void* buffer, std::size_t size) override {
        return transfer(buffer, size, [this](void* at, DWORD chunk, DWORD* done) {
            return ::ReadFile(m_handle, at, chunk, done, nullptr) != 0;
        });
    }
    std::size_t write(const void* buffer, std::size_t size) override {
        // Appending writes land at the end whatever was read or sought before.
        if (m_append && !seek(0, seek_end))
            return 0;
        return transfer(const_cast<void*>(buffer), size, [this](void* at, DWORD chunk, DWORD* done) {
            return ::WriteFile(m_handle, at, chunk, done, nullptr) != 0;
        });
    }
    void flush() override { ::FlushFileBuffers(m_handle); }

    void close() noexcept {
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    // Moves size bytes in chunks a DWORD can count; stops at the end of the
    // file or at the first error, and tells how much was moved.
    template <typename Call>
    static std::size_t transfer(void* buffer, std::size_t size, Call call) {
        auto* bytes = static_cast<unsigned char*>(buffer);
        std::size_t moved = 0;
        while (moved < size) {
            const std::size_t left = size - moved;
            const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
            DWORD done = 0;
            if (!call(bytes + moved, chunk, &done) || done == 0)
                break;
            moved += done;
        }
        return moved;
    }

    HANDLE m_handle;
    bool m_append;
};

}  // namespace

base_fs_file* system_fs_device::open(const char* name, file_open_mode mode, file_access access) {
    const std::wstring wide_name = platform::windows::widen(name);
    if (wide_name.empty())
        return nullptr;
    void* memory = m_allocator.allocate(sizeof(windows_fs_file));
    if (memory == nullptr)
        return nullptr;
    const open_request request = request_for(stream_mode(mode, access));
    const HANDLE handle =
        ::CreateFileW(wide_name.c_str(), request.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, request.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        m_allocator.deallocate(memory);
        return nullptr;
    }
    return new (memory) windows_fs_file(handle, request.append);
}

void system_fs_device::close(base_fs_file* file) {
    if (file == nullptr)
        return;
    auto* windows_file = static_cast<windows_fs_file*>(file);
    windows_file->close();
    windows_file->~windows_fs_file();
    m_allocator.deallocate(windows_file);
}

bool system_fs_device::erase(const char* name) {
    const std::wstring wide_name = platform::windows::widen(name);
    return !wide_name.empty() && ::DeleteFileW(wide_name.c_str()) != 0;
}

}  // namespace quelno::logging
