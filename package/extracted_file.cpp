#include "package/extracted_file.h"

#include <unistd.h>

#include <limits>

#include "package/package_report.h"
#include "package/retry.h"

namespace brennamor::package {

bool preset_file_size(std::FILE* file, std::uint64_t size, const error_callback& error) {
    const off_t position = ::ftello(file);
    bool set = false;
    while (!set) {
        set = size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) && std::fflush(file) == 0 &&
              ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
        if (!set && !ask_retry(error, error_code_set_file_size)) {
            package_error("cannot set file size");
            break;
        }
    }
    if (position >= 0)
        ::fseeko(file, static_cast<std::uint64_t>(position) < size ? position : static_cast<off_t>(size), SEEK_SET);
    return set;
}

bool extracted_file::open(const std::string& path, std::uint64_t size, const error_callback& error) {
    m_path = path;
    m_file.reset(open_retrying(path.c_str(), "wbe", error));
    if (!m_file) {
        package_error("cannot open file %s", path.c_str());
        return false;
    }
    preset_file_size(m_file.get(), size, error);
    return true;
}

unsigned extracted_file::write(const void* data, unsigned size, bool last, const error_callback& error) {
    if (!m_file)
        return 0;
    const auto* bytes = static_cast<const char*>(data);
    unsigned written = 0;
    while (written < size) {
        written += static_cast<unsigned>(std::fwrite(bytes + written, 1, size - written, m_file.get()));
        if (written == size)
            break;
        std::clearerr(m_file.get());
        if (!ask_retry(error, error_code_write)) {
            package_error("cannot write to file %s", m_path.c_str());
            break;
        }
    }
    if (last && !close(error))
        return 0;
    return written;
}

bool extracted_file::close(const error_callback& error) {
    // The data reaches the file before the stream goes, so a failure here can be tried again.
    while (std::fflush(m_file.get()) != 0) {
        std::clearerr(m_file.get());
        if (!ask_retry(error, error_code_close)) {
            package_error("cannot close file");
            m_file.reset();
            return false;
        }
    }
    const bool closed = std::fclose(m_file.release()) == 0;
    if (!closed)
        package_error("cannot close file");
    return closed;
}

}  // namespace brennamor::package
