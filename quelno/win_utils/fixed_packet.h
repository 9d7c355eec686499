#pragma once
// One launcher message: a little-endian u16 length (bytes that follow it), a u8
// message id and the payload, in fixed storage of N bytes.

#include <cstddef>
#include <cstdint>

#include "quelno/byte_cursor.h"
#include "quelno/network_core/mutable_buffer.h"

namespace quelno::win_utils {

template <std::uint32_t N>
class fixed_packet {
public:
    static constexpr std::uint32_t capacity = N;
    static constexpr std::uint32_t header_size = 2;

    fixed_packet() noexcept : m_buffer(m_storage, N) { m_buffer.resize(header_size); }
    fixed_packet(const fixed_packet&) = delete;
    fixed_packet& operator=(const fixed_packet&) = delete;

    void append(const void* bytes, std::uint32_t count) { m_buffer.append(bytes, count); }
    void resize(std::uint32_t size) { m_buffer.resize(size); }

    std::uint8_t* data() noexcept { return m_storage; }
    const std::uint8_t* data() const noexcept { return m_storage; }
    std::uint32_t size() const noexcept { return m_buffer.size(); }

    // Writes size - 2 into the length field.
    void seal() noexcept {
        store_le(m_storage, static_cast<std::uint16_t>(m_buffer.size() - header_size));
    }

private:
    std::uint8_t m_storage[N];
    network_core::mutable_buffer m_buffer;
};

using pipe_packet = fixed_packet<4096>;

// The largest length field a pipe packet can carry.
inline constexpr std::uint32_t max_packet_length = pipe_packet::capacity - pipe_packet::header_size;

}  // namespace quelno::win_utils
