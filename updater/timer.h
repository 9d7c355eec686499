#pragma once
// A deadline timer that knows whether its wait is still pending, so that a stop
// can tell a cancelled wait from an expiry that is already queued.

#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace brennamor_updater {

class updater_timer {
public:
    enum class cancel_result {
        cancelled,      // a pending wait was cancelled; its handler sees operation_aborted
        expiry_queued,  // the wait has already expired; its handler will run normally
        idle,           // nothing was armed
    };

    explicit updater_timer(boost::asio::io_context& io) : m_timer(io) {}

    template <typename Handler>
    void arm(std::chrono::milliseconds interval, Handler handler) {
        const std::uint64_t generation = ++m_generation;
        m_pending = true;
        m_timer.expires_after(interval);
        m_timer.async_wait([this, generation, handler = std::move(handler)](const boost::system::error_code& ec) {
            if (generation == m_generation)
                m_pending = false;
            handler(ec);
        });
    }

    cancel_result cancel() {
        if (!m_pending)
            return cancel_result::idle;
        if (m_timer.cancel() > 0) {
            m_pending = false;
            return cancel_result::cancelled;
        }
        return cancel_result::expiry_queued;
    }

    bool pending() const noexcept { return m_pending; }

private:
    boost::asio::steady_timer m_timer;
    std::uint64_t m_generation = 0;
    bool m_pending = false;
};

}  // namespace brennamor_updater
