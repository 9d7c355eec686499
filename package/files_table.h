#pragma once
// The decoded files header: the count, the records and the names.

#include <cstddef>
#include <cstdint>

#include "package/allocated_buffer.h"
#include "package/installer_types.h"

namespace brennamor::package {

class files_table {
public:
    // Splits a decoded files header. Returns 0, or the code of what is wrong:
    // 9 count missing, 10 records truncated, 11 names not ended, 12 names count
    // differs. The header must outlive the table (the records stay in it).
    package_install_error_code parse(const std::uint8_t* header, std::size_t size) noexcept;

    // Whether the files can come out of a contents stream of contents_size
    // bytes: the sizes add up without overflow, stored contents hold them all,
    // compressed contents could expand to them (LZMA2 yields at most 2 MiB per
    // chunk of at least 3 bytes), and every ".exe"/".dll" file fits the whole-file
    // buffer its filter needs. Returns the index of the first offending file,
    // or count() when all fit.
    std::uint32_t first_misfit(bool compressed, std::uint64_t contents_size) const noexcept;

    std::uint32_t count() const noexcept { return m_count; }
    std::uint64_t size(std::uint32_t index) const noexcept;
    std::uint32_t crc(std::uint32_t index) const noexcept;
    const char* name(std::uint32_t index) const noexcept { return m_names[index]; }

private:
    std::uint32_t m_count = 0;
    const std::uint8_t* m_records = nullptr;
    allocated_buffer m_name_bytes;
    allocated_buffer m_name_pointers;
    const char** m_names = nullptr;
};

}  // namespace brennamor::package
