#include "mapped_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brennamor::patch_tools {

namespace {
const std::uint8_t empty_byte = 0;
}

mapped_input::~mapped_input() {
    if (m_data != nullptr && m_data != &empty_byte)
        ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
    if (m_file >= 0)
        ::close(m_file);
}

bool mapped_input::open(const std::string& path, std::string& error) {
    m_file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (m_size == 0) {
        m_data = &empty_byte;
        return true;
    }
    void* view = ::mmap(nullptr, m_size, PROT_READ, MAP_SHARED, m_file, 0);
    if (view == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        return false;
    }
    m_data = static_cast<const std::uint8_t*>(view);
    return true;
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
