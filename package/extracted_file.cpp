#include "package/extracted_file.h"

#include <cerrno>
#include <utility>

#include "package/file_size_preset.h"
#include "package/package_report.h"

namespace brennamor::package {

bool extracted_file::open(const std::string& path, std::uint64_t size, const error_callback& error) {
    m_path = path;
    m_write_declined = false;
    failure_reason reason;
    m_file = open_for_writing_retrying(path.c_str(), error, reason);
    if (!m_file) {
        package_error("cannot open file %s%s", path.c_str(),
                      reason.system_error() == ELOOP ? ": it is a symbolic link, and files are never written through one"
                                                     : reason.text().c_str());
        return false;
    }
    preset_file_size(m_file.get(), size, error);
    return true;
}

unsigned extracted_file::write(const void* data, unsigned size, bool last, const error_callback& error) {
    if (!m_file)
        return 0;
    failure_reason reason;
    const std::size_t written = write_retrying(m_file.get(), data, size, error, &reason);
    if (written < size) {
        m_write_declined = true;
        package_error("cannot write to file %s%s", m_path.c_str(), reason.text().c_str());
    }
    if (last && !close(error))
        return 0;
    return static_cast<unsigned>(written);
}

bool extracted_file::close(const error_callback& error) {
    failure_reason reason;
    if (!close_retrying(std::move(m_file), error, &reason)) {
        m_write_declined = true;
        package_error("cannot close file%s", reason.text().c_str());
        return false;
    }
    return true;
}

}  // namespace brennamor::package
