#include "mapped_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/replacing_file.h"

namespace brennamor::patch_tools {

namespace {
const std::uint8_t empty_byte = 0;
}

mapped_input::~mapped_input() {
    if (m_mapped)
        ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
    if (m_file >= 0)
        ::close(m_file);
}

bool mapped_input::open_regular(const std::string& path, std::string& error) {
    m_file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status {};
    if (m_file < 0 || ::fstat(m_file, &status) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    m_size = static_cast<std::uint64_t>(status.st_size);
    m_data = &empty_byte;
    return true;
}

bool mapped_input::read(const std::string& path, std::string& error) {
    if (!open_regular(path, error))
        return false;
    if (m_size == 0)
        return true;
    if (m_size > SIZE_MAX) {
        error = path + " is too large";
        return false;
    }
    m_bytes.resize(static_cast<std::size_t>(m_size));
    errno = 0;
    if (!quelno::platform::read_fully(m_file, m_bytes.data(), m_bytes.size())) {
        error = "cannot read " + path + ": " + (errno != 0 ? std::strerror(errno) : "it was shortened while read");
        return false;
    }
    m_data = m_bytes.data();
    return true;
}

bool mapped_input::open(const std::string& path, std::string& error) {
    if (!open_regular(path, error))
        return false;
    if (m_size == 0)
        return true;
    void* view = ::mmap(nullptr, m_size, PROT_READ, MAP_SHARED, m_file, 0);
    if (view == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        return false;
    }
    m_data = static_cast<const std::uint8_t*>(view);
    m_mapped = true;
    return true;
}

int mapped_input::permission_bits() const {
    const int bits = quelno::platform::permission_bits(m_file);
    return bits >= 0 ? bits : quelno::platform::default_file_mode;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> mapped_input::data_extents() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    off_t position = 0;
    const off_t end = static_cast<off_t>(m_size);
    while (position < end) {
        const off_t data = ::lseek(m_file, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole is left
            return {{0, m_size}};
        }
        off_t hole = ::lseek(m_file, data, SEEK_HOLE);
        if (hole < 0 || hole > end)
            hole = end;
        extents.emplace_back(static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole));
        position = hole;
    }
    return extents;
}

}  // namespace brennamor::patch_tools
