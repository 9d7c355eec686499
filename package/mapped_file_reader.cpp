/*
 * Reads a regular file through read-only memory maps: open records the size, seek and read move a
 * position, and peek returns a pointer into a window mapped around that position, remapping when a
 * request leaves it. whole maps the entire file at once. Only one mapping is held, so any pointer
 * returned lasts only until the next remap.
 */
#include "package/mapped_file_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace brennamor::package {

mapped_file_reader::mapped_file_reader(std::uint64_t view_size) noexcept
    : m_page(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {
    // Rounds the view up to whole pages, at least one: with pages of 4096, a view of 5000 becomes
    // 8192 and 0 becomes 4096.
    const std::uint64_t pages = std::max<std::uint64_t>(1, (view_size + m_page - 1) / m_page);
    m_view_size = pages * m_page;
}

mapped_file_reader::~mapped_file_reader() {
    unmap();
    if (m_file >= 0)
        ::close(m_file);
}

bool mapped_file_reader::open(const char* path) noexcept {
    unmap();
    if (m_file >= 0)
        ::close(m_file);
    // Size and position are cleared first, so a failed open leaves nothing to read.
    m_position = m_size = 0;
    m_file = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (m_file < 0 || ::fstat(m_file, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    m_size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool mapped_file_reader::seek(std::uint64_t offset) noexcept {
    if (offset > m_size)
        return false;
    m_position = offset;
    return true;
}

bool mapped_file_reader::read(void* into, std::size_t count) noexcept {
    if (count > remaining())
        return false;
    auto* out = static_cast<std::uint8_t*>(into);
    while (count > 0) {
        // Pieces are capped at the view size because peek refuses larger ones; a view of 8192
        // reads 20000 bytes as 8192, 8192 and 3616.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_view_size));
        const std::uint8_t* bytes = peek(piece);
        if (bytes == nullptr)
            return false;
        std::memcpy(out, bytes, piece);
        out += piece;
        count -= piece;
        m_position += piece;
    }
    return true;
}

const std::uint8_t* mapped_file_reader::peek(std::uint64_t count) noexcept {
    if (count > remaining() || count > m_view_size)
        return nullptr;
    if (count == 0)
        return reinterpret_cast<const std::uint8_t*>(this);  // any valid address: nothing is read
    if (m_view == nullptr || m_position < m_view_start || m_position + count > m_view_start + m_view_length) {
        // mmap needs a page-aligned offset, so the map starts at the page holding the position and
        // runs one extra page, clipped to the file end: position 10000 maps from 8192, and the
        // data begins 1808 bytes in with a full view still fitting.
        const std::uint64_t start = m_position / m_page * m_page;
        if (!map_at(start, std::min(m_view_size + m_page, m_size - start), 0))
            return nullptr;
    }
    return m_view + (m_position - m_view_start);
}

const std::uint8_t* mapped_file_reader::whole() noexcept {
    if (m_size == 0)
        return reinterpret_cast<const std::uint8_t*>(this);  // any valid address: nothing is read
    // A view that already covers the whole file is reused; raising m_view_size afterwards lets
    // peek hand out any count without remapping.
    if (m_view_start != 0 || m_view_length != m_size) {
        if (!map_at(0, m_size, MAP_POPULATE))
            return nullptr;
        m_view_size = std::max(m_view_size, m_size);
    }
    return m_view;
}

bool mapped_file_reader::map_at(std::uint64_t start, std::uint64_t length, int flags) noexcept {
    unmap();
    void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | flags, m_file, static_cast<off_t>(start));
    if (view == MAP_FAILED)
        return false;
    ::madvise(view, length, MADV_SEQUENTIAL);
    m_view = static_cast<const std::uint8_t*>(view);
    m_view_start = start;
    m_view_length = length;
    return true;
}

void mapped_file_reader::unmap() noexcept {
    if (m_view != nullptr)
        ::munmap(const_cast<std::uint8_t*>(m_view), m_view_length);
    m_view = nullptr;
    m_view_length = 0;
}

}  // namespace brennamor::package
