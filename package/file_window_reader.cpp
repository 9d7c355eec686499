/*
 * Reads a file by positional reads. m_position is the reader's own cursor: read copies straight
 * from the file, while peek and whole serve bytes from a buffer window that fill reloads. The
 * window is dropped before every reload, so a failed read never leaves stale bytes visible.
 */
#include "package/file_window_reader.h"

#include <algorithm>
#include <cstdint>

#include "quelno/platform/confined_folders.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/large_pages.h"

namespace brennamor::package {

namespace {

// Small blocks are read ahead in one call of this size; larger ones alone.
constexpr std::uint64_t read_ahead = 1u << 20;

}  // namespace

// A zero view size becomes 1, so a one-byte peek passes the size check.
file_window_reader::file_window_reader(std::uint64_t view_size) noexcept : m_view_size(std::max<std::uint64_t>(view_size, 1)) {}

bool file_window_reader::open(const char* path) noexcept {
    m_position = m_size = 0;
    m_window_length = 0;
    quelno::platform::file_status status;
    m_file = quelno::platform::open_regular_for_reading(path, status, m_open_error);
    if (!m_file.is_open())
        return false;
    m_size = status.size;
    m_mode = status.permission_bits;
    return true;
}

bool file_window_reader::seek(std::uint64_t offset) noexcept {
    if (offset > m_size)
        return false;
    m_position = offset;
    return true;
}

// The SIZE_MAX check keeps a length that size_t cannot hold from being cut short where size_t is
// narrower than 64 bits.
bool file_window_reader::read_at(std::uint8_t* into, std::uint64_t length, std::uint64_t offset) noexcept {
    // Fewer bytes than the length we saw at open: the file was cut meanwhile.
    return length <= SIZE_MAX &&
           quelno::platform::read_fully_at(m_file.get(), into, static_cast<std::size_t>(length), offset);
}

// Reads straight into the caller's buffer and leaves the window as it is.
bool file_window_reader::read(void* into, std::size_t count) noexcept {
    if (count > remaining())
        return false;
    if (!read_at(static_cast<std::uint8_t*>(into), count, m_position))
        return false;
    m_position += count;
    return true;
}

bool file_window_reader::fill(std::uint64_t start, std::uint64_t length) noexcept {
    m_window_length = 0;
    if (m_window.size() < length) {
        // A small first fill still reserves up to read_ahead (or the file size, if that is
        // smaller), so later fills can reuse the buffer.
        if (!m_window.allocate(std::max<std::uint64_t>(length, std::min(read_ahead, m_size))))
            return false;
        quelno::platform::advise_large_pages(m_window.data(), m_window.size());
    }
    if (!read_at(m_window.data(), length, start))
        return false;
    m_window_start = start;
    m_window_length = length;
    return true;
}

const std::uint8_t* file_window_reader::peek(std::uint64_t count) noexcept {
    if (count > remaining() || count > m_view_size)
        return nullptr;
    if (count == 0)
        return reinterpret_cast<const std::uint8_t*>(this);  // any valid address: nothing is read
    if (m_window_length == 0 || m_position < m_window_start ||
        m_position + count > m_window_start + m_window_length) {
        // At offset 0 of a 5 MiB file, a 100-byte peek reads 1 MiB and later peeks inside that
        // range come from memory; with 300 KiB left, it reads 300 KiB.
        const std::uint64_t length = std::min(std::max(count, read_ahead), remaining());
        if (!fill(m_position, length))
            return nullptr;
    }
    return m_window.data() + (m_position - m_window_start);
}

const std::uint8_t* file_window_reader::whole() noexcept {
    if (m_size == 0)
        return reinterpret_cast<const std::uint8_t*>(this);  // any valid address: nothing is read
    if (m_window_start != 0 || m_window_length != m_size) {
        if (!fill(0, m_size))
            return nullptr;
        // Raised so that later peeks of up to the whole file's length pass the view-size check.
        m_view_size = std::max(m_view_size, m_size);
    }
    return m_window.data();
}

std::string reason_of(const file_window_reader& file) {
    const boost::system::error_code& error = file.open_error();
    return error == quelno::platform::confinement_error::untrusted_link ? ": " + error.message() : std::string();
}

}  // namespace brennamor::package
