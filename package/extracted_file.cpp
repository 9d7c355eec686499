/*
 * Writes one extracted file through a replacing target. open presets its length, write passes each
 * piece through the retrying writer, and the last piece commits the target, which puts the file in
 * place. A failed write or commit sets a flag that the caller reads so it does not ask the host
 * again.
 */
#include "package/extracted_file.h"

#include <cerrno>
#include <utility>

#include "package/file_size_preset.h"
#include "package/package_report.h"

namespace brennamor::package {

bool extracted_file::open(const std::string& path, std::uint64_t size, const error_callback& error) {
    // Reset here, so a reused object reports its new path and starts with the flag clear.
    m_path = path;
    m_write_declined = false;
    // Not synced: what a kill must not break, the rename keeps; the journal's
    // moves sync what they put in place.
    quelno::platform::replacing_options options;
    options.only_over_a_file = true;
    options.without_sync = true;
    if (!m_file.open(path.c_str(), quelno::platform::replaced_file_mode, error, options)) {
        const failure_reason& reason = m_file.reason();
        package_error("cannot open file %s%s", path.c_str(),
                      reason.system_error() == ELOOP ? ": it is a symbolic link, and files are never written through one"
                                                     : reason.text().c_str());
        return false;
    }
    // The result is dropped: a failed preset has already been reported, and the file is written
    // all the same.
    preset_file_size(m_file.stream(), size, error);
    return true;
}

unsigned extracted_file::write(const void* data, unsigned size, bool last, const error_callback& error) {
    if (!is_open())
        return 0;
    failure_reason reason;
    const std::size_t written = write_retrying(m_file.stream(), data, size, error, &reason);
    if (written < size) {
        m_write_declined = true;
        package_error("cannot write to file %s%s", m_path.c_str(), reason.text().c_str());
    }
    // Bytes written before a failed commit do not count: the caller gets 0.
    if (last && !close(error))
        return 0;
    return static_cast<unsigned>(written);
}

bool extracted_file::close(const error_callback& error) {
    if (!m_file.commit(error)) {
        m_write_declined = true;
        package_error("cannot close file%s", m_file.reason().text().c_str());
        return false;
    }
    return true;
}

}  // namespace brennamor::package
