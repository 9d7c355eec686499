#include "tools/launcher/packet_reader.h"

namespace launcher {

void packet_reader::feed(const std::uint8_t* data, std::size_t size) {
    // What packets took is dropped first, so that the buffer holds at most one
    // unfinished packet and the bytes of the last read.
    if (m_at > 0) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at));
        m_at = 0;
    }
    m_bytes.insert(m_bytes.end(), data, data + size);
}

bool packet_reader::ready() const noexcept {
    if (held() < 2)
        return false;
    const std::size_t length = static_cast<std::size_t>(m_bytes[m_at] | (m_bytes[m_at + 1] << 8));
    return length > max_body || held() >= 2 + length;
}

packet_reader::result packet_reader::next(std::vector<std::uint8_t>& body) {
    if (held() < 2)
        return result::incomplete;
    const std::size_t length = static_cast<std::size_t>(m_bytes[m_at] | (m_bytes[m_at + 1] << 8));
    if (length > max_body)
        return result::too_long;
    if (held() < 2 + length)
        return result::incomplete;
    body.assign(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at + 2),
                m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at + 2 + length));
    m_at += 2 + length;
    return result::packet;
}

}  // namespace launcher
