/*
 * Gives the patch tools a whole input file as one byte range: open() maps it, and read() copies it
 * into a heap buffer and then closes the file. Both start with open_regular, which records the
 * size and the permission bits. It also points the data at a static byte, so an empty file is a
 * non-null pointer with size 0.
 */
#include "mapped_input.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/large_pages.h"
#include "quelno/platform/replacing_file.h"
#include "quelno/platform/sparse_files.h"

namespace brennamor::patch_tools {

namespace {
// Gives an empty file a valid, non-null data() address.
const std::uint8_t empty_byte = 0;
}

// nothrow new makes a lack of memory a null result rather than an exception; the page advice is
// given only to a real block.
std::unique_ptr<std::uint8_t[]> allocate_large(std::size_t size) {
    // Left as the system gives it (not zeroed first): the caller fills it.
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
    if (bytes)
        quelno::platform::advise_large_pages(bytes.get(), size);
    return bytes;
}

bool mapped_input::open_regular(const std::string& path, std::string& error) {
    quelno::platform::file_status status;
    m_file = quelno::platform::open_regular_for_reading(path, status);
    if (!m_file.is_open()) {
        // errno is saved before status_of can change it. A path that exists but is no regular
        // file, such as a folder, gets its own message.
        const int reason = errno;
        quelno::platform::file_status named;
        if (quelno::platform::status_of(path, named) && named.kind != quelno::platform::file_kind::file)
            error = path + " is not a regular file";
        else
            error = "cannot open " + path + ": " + std::strerror(reason);
        return false;
    }
    m_size = status.size;
    m_permission_bits = status.permission_bits;
    m_data = &empty_byte;
    return true;
}

bool mapped_input::read(const std::string& path, std::string& error) {
    if (!open_regular(path, error))
        return false;
    // Closed once read: the result may take the file's name, which Windows
    // refuses while the file is open.
    const quelno::platform::file_handle file = std::move(m_file);
    if (m_size == 0)
        return true;
    // Matters where size_t is 32 bits: a 5 GiB file cannot be held there.
    if (m_size > SIZE_MAX) {
        error = path + " is too large";
        return false;
    }
    const auto size = static_cast<std::size_t>(m_size);
    m_bytes = allocate_large(size);
    if (!m_bytes) {
        error = "not enough memory to read " + path;
        return false;
    }
    // Cleared so that a short read with no error set is reported as a file shortened while it was
    // read.
    errno = 0;
    if (!quelno::platform::read_fully(file.get(), m_bytes.get(), size)) {
        error = "cannot read " + path + ": " + (errno != 0 ? std::strerror(errno) : "it was shortened while read");
        return false;
    }
    m_data = m_bytes.get();
    return true;
}

bool mapped_input::open(const std::string& path, std::string& error) {
    if (!open_regular(path, error))
        return false;
    if (m_size == 0)
        return true;
    // The handle stays open in m_file, unlike in read().
    if (!m_mapping.map(m_file.get())) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        return false;
    }
    // The file's length when it was mapped, should it have changed since it was opened.
    m_data = m_mapping.data();
    m_size = m_mapping.size();
    return true;
}

// -1, which means nothing was opened, gives the default mode for a new file.
int mapped_input::permission_bits() const {
    return m_permission_bits >= 0 ? m_permission_bits : quelno::platform::default_file_mode;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> mapped_input::data_extents() const {
    return quelno::platform::data_extents(m_file.get(), m_size);
}

}  // namespace brennamor::patch_tools
