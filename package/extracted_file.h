#pragma once
// The destination of one extracted file: opened, sized up front, written as
// the package delivers it and closed with its last bytes. Every step that may
// succeed later asks the host whether to try again.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "package/installer_types.h"

namespace brennamor::package {

// Sets the file's length to size before it is written, so a full disk shows
// at once (code 0 retries; "cannot set file size" when declined). The stream's
// position is kept (or moved back to size when that is smaller).
bool preset_file_size(std::FILE* file, std::uint64_t size, const error_callback& error);

class extracted_file {
public:
    // Opens path with mode "wb" (code 2 retries). False, with "cannot open file
    // %s" reported, when it stays closed. A size that cannot be preset is
    // reported and the file written all the same.
    bool open(const std::string& path, std::uint64_t size, const error_callback& error);

    // The decompress callback's work: returns the bytes written; on the last
    // piece the file is closed, and 0 when that fails.
    unsigned write(const void* data, unsigned size, bool last, const error_callback& error);

    bool is_open() const noexcept { return m_file != nullptr; }
    const std::string& path() const noexcept { return m_path; }

private:
    struct closer {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    bool close(const error_callback& error);

    std::unique_ptr<std::FILE, closer> m_file;
    std::string m_path;
};

}  // namespace brennamor::package
