#pragma once
// The package checksum: the reflected CRC-32 register update (polynomial
// 0xEDB88320) with initial register 0, no final XOR, and the final register
// bit-reversed. Empty input gives 0, "abc" gives 0x0B19A653.
// It is zlib's crc32 in disguise: raw register r after data is
// crc32(r ^ 0xFFFFFFFF, data) ^ 0xFFFFFFFF; only the initial value, the final
// XOR and the closing bit reversal differ.

#include <cstddef>
#include <cstdint>

namespace brennamor::package {

// Advances the raw register over size bytes.
std::uint32_t crc_update(std::uint32_t reg, const void* data, std::size_t size) noexcept;

// The checksum value of a finished register.
std::uint32_t crc_finish(std::uint32_t reg) noexcept;

inline std::uint32_t package_crc(const void* data, std::size_t size) noexcept {
    return crc_finish(crc_update(0, data, size));
}

// A checksum fed in pieces.
class crc_accumulator {
public:
    void update(const void* data, std::size_t size) noexcept { m_reg = crc_update(m_reg, data, size); }
    std::uint32_t value() const noexcept { return crc_finish(m_reg); }
    void reset() noexcept { m_reg = 0; }

private:
    std::uint32_t m_reg = 0;
};

namespace detail {
// The table-driven update alone; the fast path is checked against it.
std::uint32_t crc_update_tables(std::uint32_t reg, const std::uint8_t* data, std::size_t size) noexcept;
// The carry-less multiplication path; only on processors that have it.
bool crc_clmul_available() noexcept;
std::uint32_t crc_update_clmul(std::uint32_t reg, const std::uint8_t* data, std::size_t size) noexcept;
}  // namespace detail

}  // namespace brennamor::package
