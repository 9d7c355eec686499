#pragma once
// The last 64 transfer samples in a ring of 65 slots, and the rate they give.

#include <cstdint>

namespace brennamor_updater {

struct speed_sample {
    std::uint64_t bytes = 0;
    double time = 0.0;  // seconds since the updater's start clock
};

class speed_samples {
public:
    static constexpr std::uint32_t slots = 65;
    static constexpr double window_seconds = 5.0;

    void add(std::uint64_t bytes, double time) noexcept {
        m_ring[m_head] = speed_sample{bytes, time};
        m_head = (m_head + 1) % slots;
        if (m_head == m_tail)
            m_tail = (m_tail + 1) % slots;
    }

    bool empty() const noexcept { return m_head == m_tail; }
    void clear() noexcept { m_head = m_tail = 0; }

    // Bytes per second over the samples of the last five seconds before the
    // newest. The newest sample alone spans no time and gives 0.
    std::uint64_t rate() const noexcept {
        if (empty())
            return 0;
        const std::uint32_t newest = (m_head + slots - 1) % slots;
        double sum = 0.0;
        double span = 0.0;
        for (std::uint32_t k = newest; k != m_tail; k = (k + slots - 1) % slots) {
            const double d = m_ring[newest].time - m_ring[k].time;
            if (d > window_seconds)
                break;
            sum += static_cast<double>(m_ring[k].bytes);
            span = d;
        }
        if (span <= 0.0)
            return 0;
        return static_cast<std::uint64_t>(sum / span);
    }

private:
    speed_sample m_ring[slots];
    std::uint32_t m_head = 0;
    std::uint32_t m_tail = 0;
};

}  // namespace brennamor_updater
