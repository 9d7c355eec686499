#pragma once
// A whole input file for the patch tools: mapped read-only (the makers, on
// the publisher's own files), or read into memory (the appliers, on installed
// files that another program may shorten meanwhile: a mapping would then
// fault, a read only fails). An empty file is an empty range.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quelno/platform/file_handle.h"
#include "quelno/platform/file_mapping.h"

namespace brennamor::patch_tools {

// size bytes, uninitialized, on large pages where the system gives them (see
// quelno/platform/large_pages.h); null when there is not the memory.
std::unique_ptr<std::uint8_t[]> allocate_large(std::size_t size);

class mapped_input {
public:
    mapped_input() = default;
    mapped_input(const mapped_input&) = delete;
    mapped_input& operator=(const mapped_input&) = delete;

    // False with a reason in error.
    bool open(const std::string& path, std::string& error);
    bool read(const std::string& path, std::string& error);
    const std::uint8_t* data() const { return m_data; }
    std::uint64_t size() const { return m_size; }
    // The file's permission bits (of 0777) when it was opened, or the default
    // for a new file.
    int permission_bits() const;

    // The stretches of the file that hold data, in order; the rest are holes
    // that read as zeros. The whole file when the file system cannot tell.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents() const;

private:
    bool open_regular(const std::string& path, std::string& error);

    quelno::platform::file_handle m_file;
    quelno::platform::file_mapping m_mapping;  // what open() mapped
    const std::uint8_t* m_data = nullptr;
    std::uint64_t m_size = 0;
    std::unique_ptr<std::uint8_t[]> m_bytes;  // what read() read
    int m_permission_bits = -1;
};

}  // namespace brennamor::patch_tools
