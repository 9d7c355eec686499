#pragma once
// Packets out of a byte stream that arrives in pieces of any size: a
// little-endian u16 length, then that many bytes (the message id and its
// payload). No packet of the updater's is longer than 4096 bytes in all; a
// longer one is refused rather than waited for.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace launcher {

class packet_reader {
public:
    // The most a packet may hold after its length field.
    static constexpr std::size_t max_body = 4094;

    enum class result { incomplete, packet, too_long };

    // Adds bytes as they came.
    void feed(const std::uint8_t* data, std::size_t size);
    // Takes the next whole packet's body (id and payload) out of what was fed.
    // too_long stays the answer: the stream has no packet boundary after it.
    result next(std::vector<std::uint8_t>& body);
    // Whether next() has a packet (or the refusal of one) to give without more bytes.
    bool ready() const noexcept;
    // Bytes fed that no packet has taken yet.
    std::size_t held() const noexcept { return m_bytes.size() - m_at; }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

}  // namespace launcher
