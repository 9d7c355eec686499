#pragma once
// The destination of one extracted file: opened, sized up front, written as
// the package delivers it and closed with its last bytes. Every step that may
// succeed later asks the host whether to try again.
//
// The bytes go to a new file beside the destination, which takes the
// destination's name once whole: a kill in the middle leaves the old file,
// and a file that has other hard links is replaced, not rewritten (those keep
// their bytes).

#include <cstdint>
#include <string>

#include "package/installer_types.h"
#include "package/retrying_file.h"

namespace brennamor::package {

class extracted_file {
public:
    // Opens path for writing (code 2 retries). False, with "cannot open file
    // %s" reported, when it stays closed; a link at path is refused, never
    // written through. A new file gets 0644 less the umask, a replaced one's
    // bits stay. A size that cannot be preset is reported and the file
    // written all the same.
    bool open(const std::string& path, std::uint64_t size, const error_callback& error);

    // The decompress callback's work: returns the bytes written; on the last
    // piece the file is closed, and 0 when that fails.
    unsigned write(const void* data, unsigned size, bool last, const error_callback& error);

    bool is_open() const noexcept { return m_file.stream() != nullptr; }
    // The host declined to try a failed write again: the reader, which asks
    // about a short write as well, must not ask the same question twice.
    bool write_declined() const noexcept { return m_write_declined; }
    const std::string& path() const noexcept { return m_path; }

private:
    bool close(const error_callback& error);

    replacing_target m_file;
    std::string m_path;
    bool m_write_declined = false;
};

}  // namespace brennamor::package
