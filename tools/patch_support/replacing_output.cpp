/*
 * Writes a patch tool's output through a replacing_file. open() creates the temporary file beside
 * the target with the given mode, write() appends complete blocks, and commit() puts the result in
 * place of the target. Calls go open, any number of writes, then commit.
 */
#include "replacing_output.h"

#include <cerrno>
#include <cstring>

#include "quelno/platform/fd_io.h"

namespace brennamor::patch_tools {

bool replacing_output::open(const std::string& target, std::string& error, int mode) {
    m_target = target;
    boost::system::error_code failure;
    if (!m_file.open(target, mode, failure)) {
        error = "cannot create a temporary file beside " + target + ": " + failure.message();
        return false;
    }
    return true;
}

bool replacing_output::write(const void* data, std::size_t size, std::string& error) {
    if (!quelno::platform::write_fully(m_file.descriptor(), data, size)) {
        error = "cannot write " + m_file.temporary_path() + ": " + std::strerror(errno);
        // The temporary file is dropped at the first failed write.
        m_file.discard();
        return false;
    }
    return true;
}

bool replacing_output::commit(std::string& error) {
    boost::system::error_code failure;
    if (!m_file.commit(failure)) {
        error = "cannot put the finished file in place of " + m_target + ": " + failure.message();
        return false;
    }
    return true;
}

}  // namespace brennamor::patch_tools
