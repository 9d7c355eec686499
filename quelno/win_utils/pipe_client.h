#pragma once
// The connection to the launcher over the platform's stream to it (a local
// stream socket named by a path, or a named pipe). The launcher listens; we
// connect and read packets on the I/O loop. Sends never block the loop: a
// packet is written at once as far as the stream takes it,
// the rest waits in a queue written asynchronously in order. A launcher that
// stops reading costs at most max_queued_bytes, then the pipe is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quelno/platform/launcher_stream.h"
#include "quelno/win_utils/fixed_packet.h"

namespace quelno::win_utils {

class pipe_client {
public:
    enum pipe_state : std::uint32_t { pipe_broken = 0, pipe_closed = 1, pipe_connected = 3 };

    // A launcher that lets this much pile up has stopped reading for good.
    static constexpr std::size_t max_queued_bytes = 1024 * 1024;
    // How long a closing pipe may take to hand its last packets over.
    static constexpr std::chrono::milliseconds flush_time{2000};

    using message_handler = std::function<void(const pipe_packet&)>;
    using disconnect_handler = std::function<void()>;
    using error_handler = std::function<void(const boost::system::error_code&)>;

    explicit pipe_client(boost::asio::io_context& io);
    pipe_client(const pipe_client&) = delete;
    pipe_client& operator=(const pipe_client&) = delete;

    // Connects to the launcher's stream; only when closed.
    void open(const std::string& name, boost::system::error_code& ec);

    // Seals the packet's length field and sends the whole packet after those
    // sent before it; returns without waiting for the launcher to read. A write
    // failure or an overfull queue breaks the pipe; the close then runs from
    // the loop.
    void send(pipe_packet& packet, boost::system::error_code& ec);

    // Closes the connection and tells the disconnect handler.
    void close();

    // Closes without telling anyone: the run is ending by itself. Packets still
    // queued are handed over first (for at most flush_time).
    void shutdown();

    // Bytes sent but not yet taken by the socket.
    std::size_t queued_bytes() const noexcept { return m_in_flight.size() - m_in_flight_sent + m_outgoing.size(); }

    bool is_connected() const noexcept { return m_state == pipe_connected; }
    pipe_state state() const noexcept { return m_state; }

    message_handler on_message;
    disconnect_handler on_disconnected;
    error_handler on_read_error;  // unused by the updater
    std::function<void()> on_reserved;

private:
    void read_length();
    void read_body();
    void on_read_failed(const boost::system::error_code& ec);
    void write_queued();
    void on_written(const boost::system::error_code& ec, std::size_t written);
    void break_pipe();
    void close_socket() noexcept;

    boost::asio::io_context& m_io;
    platform::launcher_stream m_stream;
    pipe_state m_state = pipe_closed;
    bool m_reading_length = true;
    std::uint8_t m_length_bytes[2] = {};
    std::uint16_t m_received_length = 0;
    pipe_packet m_receive_packet;

    // The bytes the outstanding write works on (the front m_in_flight_sent of
    // them are written), and those sent meanwhile: the write's buffer is never
    // touched, so appending cannot move it.
    std::string m_in_flight;
    std::size_t m_in_flight_sent = 0;
    std::string m_outgoing;
    bool m_writing = false;
    // shutdown() waits for the queue to drain before closing the socket.
    bool m_flushing = false;
    boost::asio::steady_timer m_flush_deadline;
};

}  // namespace quelno::win_utils
