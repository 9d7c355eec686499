#include "package/extracted_file.h"

#include <utility>

#include "package/file_size_preset.h"
#include "package/package_report.h"

namespace brennamor::package {

bool extracted_file::open(const std::string& path, std::uint64_t size, const error_callback& error) {
    m_path = path;
    m_file = open_retrying(path.c_str(), "wbe", error);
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
    const std::size_t written = write_retrying(m_file.get(), data, size, error);
    if (written < size)
        package_error("cannot write to file %s", m_path.c_str());
    if (last && !close(error))
        return 0;
    return static_cast<unsigned>(written);
}

bool extracted_file::close(const error_callback& error) {
    if (!close_retrying(std::move(m_file), error)) {
        package_error("cannot close file");
        return false;
    }
    return true;
}

}  // namespace brennamor::package
