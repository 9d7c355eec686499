#pragma once
// Little-endian integers in byte buffers, in one place for every format of the
// program (pipe packets, the package header and files table, the download's
// resume record): a bounded reader whose reads fail instead of running past
// the end, and the plain load and store of one value.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quelno {

template <typename T>
T load_le(const std::uint8_t* in) noexcept {
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        value = static_cast<T>((sizeof(T) > 1 ? static_cast<T>(value << 8) : T{0}) | in[i]);
    return value;
}

template <typename T>
void store_le(std::uint8_t* out, T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

class byte_reader {
public:
    byte_reader(const std::uint8_t* data, std::size_t size) noexcept : m_data(data), m_size(size) {}

    bool u8(std::uint8_t& out) noexcept { return read(out); }
    bool u16(std::uint16_t& out) noexcept { return read(out); }
    bool u32(std::uint32_t& out) noexcept { return read(out); }
    bool u64(std::uint64_t& out) noexcept { return read(out); }

    std::size_t remaining() const noexcept { return m_size - m_offset; }

private:
    template <typename T>
    bool read(T& out) noexcept {
        if (remaining() < sizeof(T))
            return false;
        out = load_le<T>(m_data + m_offset);
        m_offset += sizeof(T);
        return true;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

}  // namespace quelno
