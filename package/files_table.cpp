/*
 * Checks and splits a decoded files header: a 32-bit count, count fixed-size records, then count
 * NUL-ended names. The names are copied into a buffer of their own with a pointer to each, while
 * the records are read in place from the header. first_misfit walks the records to find a file the
 * contents stream could not yield.
 */
#include "package/files_table.h"

#include <cstring>

#include "package/bcj_x86.h"
#include "package/package_format.h"

namespace brennamor::package {

package_install_error_code files_table::parse(const std::uint8_t* header, std::size_t size) noexcept {
    if (size < 4)
        return installation_error_read_files_count;
    const std::uint32_t count = load_u32(header);
    // Compared by division: 16 x count overflows 32 bits for large counts.
    if ((size - 4) / file_record_size < count)
        return installation_error_files_info;
    // The division check keeps records_end within size, so names_size cannot wrap.
    const std::size_t records_end = 4 + file_record_size * count;
    const std::uint8_t* names = header + records_end;
    const std::size_t names_size = size - records_end;
    if (names_size != 0 && names[names_size - 1] != 0)
        return installation_error_file_names;
    std::size_t names_count = 0;
    // Empty names are allowed: two NULs in a row count as two names.
    for (std::size_t i = 0; i < names_size; ++i)
        names_count += names[i] == 0 ? 1 : 0;
    if (names_count != count)
        return installation_error_names_count;

    // Cleared first, so a failed allocation leaves count() at 0 rather than a half-built table.
    m_count = 0;
    if (count != 0) {
        if (!m_name_bytes.allocate(names_size) || !m_name_pointers.allocate(sizeof(const char*) * std::uint64_t{count}))
            return installation_error_file_names;
        std::memcpy(m_name_bytes.data(), names, names_size);
        m_names = reinterpret_cast<const char**>(m_name_pointers.data());
        const char* next = reinterpret_cast<const char*>(m_name_bytes.data());
        for (std::uint32_t i = 0; i < count; ++i) {
            m_names[i] = next;
            next += std::strlen(next) + 1;
        }
    }
    m_records = header + 4;
    m_count = count;
    return installation_success;
}

std::uint64_t files_table::size(std::uint32_t index) const noexcept {
    return load_u64(m_records + file_record_size * index);
}

std::uint32_t files_table::crc(std::uint32_t index) const noexcept {
    return load_u32(m_records + file_record_size * index + 8);
}

std::uint32_t files_table::first_misfit(bool compressed, std::uint64_t contents_size) const noexcept {
    constexpr std::uint64_t max_lzma2_expansion = std::uint64_t{1} << 21;
    // 1000 compressed bytes, for example, give a limit of 1000 << 21, which is 2,097,152,000;
    // products past 64 bits clamp to UINT64_MAX.
    const std::uint64_t limit =
        !compressed ? contents_size
                    : (contents_size > UINT64_MAX / max_lzma2_expansion ? UINT64_MAX : contents_size * max_lzma2_expansion);
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        const std::uint64_t file_size = size(i);
        // Compared as limit - total, which cannot wrap because total never exceeds limit.
        if (limit - total < file_size)
            return i;
        total += file_size;
        if (file_size > UINT32_MAX && is_bcj_filtered_name(name(i)))
            return i;
    }
    return m_count;
}

}  // namespace brennamor::package
