/*
 * Keeps one log file open through a filesystem device and allocator. It counts bytes and lines,
 * and records the file offset of every 256th line start. write, flush and copy_to each take the
 * recursive lock, so they serialize with one another and with writers holding lock(). The file
 * opens in the constructor and closes in the destructor. If the name copy or the open fails,
 * write, flush and copy_to return without effect.
 */
#include "quelno/logging/log_file.h"

#include <cstring>

namespace quelno::logging {

log_file::log_file(base_fs_device& device, base_allocator& allocator, const char* name)
    : m_device(device), m_allocator(allocator), m_line_index(m_index_storage, max_index_entries) {
    const std::size_t length = std::strlen(name);
    m_name = static_cast<char*>(m_allocator.allocate(static_cast<std::uint32_t>(length + 1)));
    if (m_name == nullptr)
        return;
    std::memcpy(m_name, name, length + 1);
    m_device.create_path(m_name, true);
    m_file = m_device.open(m_name, open_create, access_read_write);
    // Index entry 0 is the start of the first line, offset 0.
    m_line_index.push_back(0);
}

log_file::~log_file() {
    if (m_file != nullptr)
        m_device.close(m_file);
    if (m_name != nullptr)
        m_allocator.deallocate(m_name);
}

void log_file::write(const char* text, std::size_t length) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_file == nullptr)
        return;
    // copy_to leaves the position wherever its reads stopped, so each write seeks to the end
    // first; tell then gives the offset where this text begins.
    m_file->seek(0, seek_end);
    std::int64_t position = m_file->tell();
    const std::size_t written = m_file->write(text, length);
    m_bytes += written;

    // Every 256th line start is kept so that a reader can find its way in a long log.
    const char* end = text + length;
    for (const char* p = text; p < end;) {
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (found == nullptr)
            break;
        const char* feed = static_cast<const char*>(found);
        position += (feed - p) + 1;
        p = feed + 1;
        ++m_lines;
        if (m_lines % lines_per_index_entry == 0 && m_line_index.size() < m_lines / lines_per_index_entry + 1 &&
            m_line_index.size() < max_index_entries)
            m_line_index.push_back(static_cast<int>(position));
    }
}

void log_file::flush() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_file != nullptr)
        m_file->flush();
}

void log_file::copy_to(const char* name) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_file == nullptr)
        return;
    m_file->flush();
    // The flush above still happens for an empty or identical name, but no file is copied onto
    // itself.
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, m_name) == 0)
        return;
    m_file->seek(0, seek_begin);
    m_device.create_path(name, true);
    base_fs_file* copy = m_device.open(name, open_create, access_read_write);
    if (copy == nullptr)
        return;
    char chunk[4096];
    for (;;) {
        const std::size_t got = m_file->read(chunk, sizeof chunk);
        if (got != 0)
            copy->write(chunk, got);
        // A short read ends the loop, so a file whose size is a multiple of 4096 ends with one
        // read that returns zero.
        if (got < sizeof chunk)
            break;
    }
    copy->flush();
    m_device.close(copy);
}

}  // namespace quelno::logging
