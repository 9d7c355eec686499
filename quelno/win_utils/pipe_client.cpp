#include "quelno/win_utils/pipe_client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quelno/debug/fatal.h"
#include "quelno/logging/log.h"

namespace quelno::win_utils {

namespace {
constexpr const char channel[] = "brennamor_updater";
}

pipe_client::pipe_client(boost::asio::io_context& io) : m_io(io), m_socket(io) {}

void pipe_client::open(const std::string& name, boost::system::error_code& ec) {
    if (m_state != pipe_closed) {
        ec = boost::asio::error::already_connected;
        return;
    }
    if (name.empty() || name.size() >= sizeof(sockaddr_un::sun_path)) {
        ec = boost::asio::error::invalid_argument;
        return;
    }
    m_socket.connect(boost::asio::local::stream_protocol::endpoint(name), ec);
    if (ec) {
        boost::system::error_code ignored;
        m_socket.close(ignored);
        return;
    }
    m_state = pipe_connected;
    read_length();
}

void pipe_client::send(pipe_packet& packet, boost::system::error_code& ec) {
    packet.seal();
    if (m_state != pipe_connected) {
        ec = boost::asio::error::not_connected;
        return;
    }
    // Asio sends on Linux with MSG_NOSIGNAL: a launcher that went away breaks
    // the pipe instead of killing us with SIGPIPE.
    boost::asio::write(m_socket, boost::asio::buffer(packet.data(), packet.size()), ec);
    if (ec) {
        QUELNO_LOG(channel, logging::level_warning, "pipe write failed: %s", ec.message().c_str());
        m_state = pipe_broken;
        boost::asio::post(m_io, [this] {
            if (m_state == pipe_broken)
                close();
        });
    }
}

void pipe_client::close() {
    boost::system::error_code ec;
    m_socket.close(ec);
    if (ec)
        debug::fatal("cannot close the launcher pipe: %s", ec.message().c_str());
    m_state = pipe_closed;
    if (on_disconnected)
        on_disconnected();
}

void pipe_client::shutdown() {
    boost::system::error_code ec;
    m_socket.shutdown(boost::asio::socket_base::shutdown_both, ec);
    m_socket.close(ec);
    m_state = pipe_closed;
}

void pipe_client::read_length() {
    m_reading_length = true;
    boost::asio::async_read(m_socket, boost::asio::buffer(m_length_bytes, 2),
                            [this](const boost::system::error_code& ec, std::size_t) {
                                if (ec) {
                                    on_read_failed(ec);
                                    return;
                                }
                                m_received_length =
                                    static_cast<std::uint16_t>(m_length_bytes[0] | (m_length_bytes[1] << 8));
                                read_body();
                            });
}

void pipe_client::read_body() {
    m_reading_length = false;
    if (m_received_length > max_packet_length) {
        // Nothing larger than a packet is ever sent by a well-behaved launcher;
        // its bytes cannot be skipped reliably, so the pipe is dropped.
        QUELNO_LOG(channel, logging::level_error, "pipe packet too long: %u bytes", m_received_length);
        on_read_failed(boost::asio::error::message_size);
        return;
    }
    m_receive_packet.resize(pipe_packet::header_size + m_received_length);
    m_receive_packet.data()[0] = m_length_bytes[0];
    m_receive_packet.data()[1] = m_length_bytes[1];
    boost::asio::async_read(m_socket,
                            boost::asio::buffer(m_receive_packet.data() + pipe_packet::header_size, m_received_length),
                            [this](const boost::system::error_code& ec, std::size_t) {
                                if (ec) {
                                    on_read_failed(ec);
                                    return;
                                }
                                if (m_received_length == 0)
                                    QUELNO_LOG(channel, logging::level_warning, "empty pipe packet ignored");
                                else if (on_message)
                                    on_message(m_receive_packet);
                                // The handler may have closed the pipe.
                                if (m_state == pipe_connected)
                                    read_length();
                            });
}

void pipe_client::on_read_failed(const boost::system::error_code& ec) {
    // A read cancelled by our own close or shutdown is not a disconnection.
    if (m_state != pipe_connected)
        return;
    if (on_read_error)
        on_read_error(ec);
    m_state = pipe_broken;
    close();
}

}  // namespace quelno::win_utils
