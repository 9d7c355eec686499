#pragma once
// The connection to the launcher: a local stream socket named by a path. The
// launcher listens; we connect, read packets on the I/O loop and send
// synchronously.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "quelno/win_utils/fixed_packet.h"

namespace quelno::win_utils {

class pipe_client {
public:
    enum pipe_state : std::uint32_t { pipe_broken = 0, pipe_closed = 1, pipe_connected = 3 };

    using message_handler = std::function<void(const pipe_packet&)>;
    using disconnect_handler = std::function<void()>;
    using error_handler = std::function<void(const boost::system::error_code&)>;

    explicit pipe_client(boost::asio::io_context& io);
    pipe_client(const pipe_client&) = delete;
    pipe_client& operator=(const pipe_client&) = delete;

    // Connects to the launcher's socket; only when closed.
    void open(const std::string& name, boost::system::error_code& ec);

    // Seals the packet's length field and writes the whole packet. A failure
    // breaks the pipe; the close then runs from the loop.
    void send(pipe_packet& packet, boost::system::error_code& ec);

    // Closes the connection and tells the disconnect handler.
    void close();

    // Closes without telling anyone: the run is ending by itself.
    void shutdown();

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

    boost::asio::io_context& m_io;
    boost::asio::local::stream_protocol::socket m_socket;
    pipe_state m_state = pipe_closed;
    bool m_reading_length = true;
    std::uint8_t m_length_bytes[2] = {};
    std::uint16_t m_received_length = 0;
    pipe_packet m_receive_packet;
};

}  // namespace quelno::win_utils
