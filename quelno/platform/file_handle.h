#pragma once
// An open file owned by one object, and what the platform tells about a file.
// The handle is a descriptor here; callers pass get() only to the other
// functions of this layer, never to the system themselves.

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace quelno::platform {

class file_handle {
public:
    file_handle() noexcept = default;
    explicit file_handle(int descriptor) noexcept : m_descriptor(descriptor) {}
    ~file_handle() { reset(); }
    file_handle(file_handle&& other) noexcept : m_descriptor(other.release()) {}
    file_handle& operator=(file_handle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;

    int get() const noexcept { return m_descriptor; }
    bool is_open() const noexcept { return m_descriptor >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int descriptor = m_descriptor;
        m_descriptor = -1;
        return descriptor;
    }
    // Closes what is held (errors ignored) and holds descriptor instead.
    void reset(int descriptor = -1) noexcept;
    // Closes now; false with errno when the close reports a failure, which for
    // a written file may be the first sign that the data did not reach the disk.
    bool close() noexcept;

private:
    int m_descriptor = -1;
};

enum class file_kind { file, directory, link, other };

struct file_status {
    file_kind kind = file_kind::other;
    std::uint64_t size = 0;
    // Bytes the file takes on disk; fewer than size for a sparse file.
    std::uint64_t allocated = 0;
    // The permission bits, of 0777.
    int permission_bits = 0;
    // Together these tell whether a copy still matches its source.
    std::uint64_t device = 0;
    std::int64_t accessed_seconds = 0;
    long accessed_nanoseconds = 0;
    std::int64_t modified_seconds = 0;
    long modified_nanoseconds = 0;
};

// Opens path for reading, closed on exec; not open (errno set) on failure.
file_handle open_for_reading(const std::string& path) noexcept;

// Opens path for reading only when it is a regular file (links followed, but
// below a confined folder only trusted ones: confined_folders.h), without
// waiting on a FIFO; not open on failure, with error (or errno).
file_handle open_regular_for_reading(const std::string& path, file_status& status,
                                     boost::system::error_code& error) noexcept;
file_handle open_regular_for_reading(const std::string& path, file_status& status) noexcept;

// What the open file is; false with errno.
bool status_of(int descriptor, file_status& status) noexcept;
// What path names; with follow_link false a link is described itself.
bool status_of(const std::string& path, file_status& status, bool follow_link = true) noexcept;

// Sets the file's access and modification times to those of status.
bool set_file_times(int descriptor, const file_status& status) noexcept;

// A hint that the file will be read from start to end once.
void advise_sequential_reading(int descriptor) noexcept;

}  // namespace quelno::platform
