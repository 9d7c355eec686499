#include "replacing_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brennamor::patch_tools {

namespace {
std::string reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}
}  // namespace

replacing_output::~replacing_output() {
    if (m_view != nullptr)
        ::munmap(m_view, m_view_size);
    if (m_file >= 0) {
        ::close(m_file);
        ::unlink(m_temporary.c_str());
    }
}

bool replacing_output::open(const std::string& target, std::string& error) {
    m_target = target;
    m_temporary = target + ".partial-XXXXXX";
    m_file = ::mkstemp(m_temporary.data());
    if (m_file < 0) {
        error = reason("cannot create a temporary file beside", target);
        return false;
    }
    ::fchmod(m_file, 0644);
    return true;
}

bool replacing_output::write(const void* data, std::size_t size, std::string& error) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(m_file, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = reason("cannot write", m_temporary);
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::uint8_t* replacing_output::map(std::uint64_t size, std::string& error) {
    if (::ftruncate(m_file, static_cast<off_t>(size)) != 0) {
        error = reason("cannot give its length to", m_temporary);
        return nullptr;
    }
    if (size == 0)
        return reinterpret_cast<std::uint8_t*>(this);  // nothing will be written
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_file, 0);
    if (view == MAP_FAILED) {
        error = reason("cannot map", m_temporary);
        return nullptr;
    }
    m_view = static_cast<std::uint8_t*>(view);
    m_view_size = size;
    return m_view;
}

bool replacing_output::commit(std::string& error) {
    if (m_view != nullptr && ::msync(m_view, m_view_size, MS_SYNC) != 0) {
        error = reason("cannot write", m_temporary);
        return false;
    }
    if (::fsync(m_file) != 0 || ::close(m_file) != 0) {
        m_file = -1;
        ::unlink(m_temporary.c_str());
        error = reason("cannot write", m_temporary);
        return false;
    }
    m_file = -1;
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        error = reason("cannot rename the finished file to", m_target);
        ::unlink(m_temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace brennamor::patch_tools
