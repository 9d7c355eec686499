#pragma once
// A bounded cursor over a received payload: every read fails instead of
// reading past what was received.

#include <cstddef>
#include <cstdint>

namespace quelno::win_utils {

class packet_reader {
public:
    packet_reader(const std::uint8_t* data, std::size_t size) noexcept : m_data(data), m_size(size) {}

    bool u8(std::uint8_t& out) noexcept { return little_endian(out); }
    bool u16(std::uint16_t& out) noexcept { return little_endian(out); }
    bool u32(std::uint32_t& out) noexcept { return little_endian(out); }
    bool u64(std::uint64_t& out) noexcept { return little_endian(out); }

    std::size_t remaining() const noexcept { return m_size - m_offset; }

private:
    template <typename T>
    bool little_endian(T& out) noexcept {
        if (remaining() < sizeof(T))
            return false;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value = static_cast<T>(value | static_cast<T>(static_cast<T>(m_data[m_offset + i]) << (8 * i)));
        m_offset += sizeof(T);
        out = value;
        return true;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

}  // namespace quelno::win_utils
