/*
 * Wraps a local stream socket to the launcher behind a connection struct, which keeps the Asio
 * socket type out of the header. connect switches the socket to non-blocking mode after
 * connecting, and write_now relies on that to return at once. Asynchronous reads and writes run on
 * the io_context the socket was built with. shutdown and shutdown_receive ignore errors, while
 * close reports them.
 */
#include "quelno/platform/launcher_stream.h"

#include <sys/un.h>

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

namespace quelno::platform {

struct launcher_stream::connection {
    explicit connection(boost::asio::io_context& io) : socket(io) {}
    boost::asio::local::stream_protocol::socket socket;
};

launcher_stream::launcher_stream(boost::asio::io_context& io) : m_connection(std::make_unique<connection>(io)) {}

launcher_stream::~launcher_stream() = default;

void launcher_stream::connect(const std::string& name, boost::system::error_code& ec) {
    auto& socket = m_connection->socket;
    // sun_path needs room for the terminating null, so a name of exactly its size is refused, as
    // is an empty name.
    if (name.empty() || name.size() >= sizeof(sockaddr_un::sun_path)) {
        ec = boost::asio::error::invalid_argument;
        return;
    }
    socket.connect(boost::asio::local::stream_protocol::endpoint(name), ec);
    // A failed connect closes the socket, so is_open is false afterwards.
    if (ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    // Writes try the socket at once and must never wait on it.
    socket.non_blocking(true, ec);
    if (ec) {
        // Without non-blocking mode the stream cannot be used, so it is shut down and closed, and
        // ec keeps the non_blocking error.
        shutdown();
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

bool launcher_stream::is_open() const noexcept { return m_connection->socket.is_open(); }

std::size_t launcher_stream::write_now(const void* data, std::size_t size, boost::system::error_code& ec) {
    // Asio sends on Linux with MSG_NOSIGNAL: a launcher that went away breaks
    // the pipe instead of killing us with SIGPIPE.
    return m_connection->socket.write_some(boost::asio::buffer(data, size), ec);
}

void launcher_stream::async_write_some(const void* data, std::size_t size, io_handler handler) {
    // May write fewer than size bytes; the handler is given the count actually written.
    m_connection->socket.async_write_some(boost::asio::buffer(data, size), std::move(handler));
}

void launcher_stream::async_read(void* data, std::size_t size, io_handler handler) {
    // Completes only when all size bytes have arrived, or on an error or end of stream.
    boost::asio::async_read(m_connection->socket, boost::asio::buffer(data, size), std::move(handler));
}

void launcher_stream::shutdown_receive() noexcept {
    boost::system::error_code ignored;
    m_connection->socket.shutdown(boost::asio::socket_base::shutdown_receive, ignored);
}

void launcher_stream::shutdown() noexcept {
    boost::system::error_code ignored;
    m_connection->socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
}

void launcher_stream::close(boost::system::error_code& ec) { m_connection->socket.close(ec); }

}  // namespace quelno::platform
