// The launcher's named pipe, opened as a file for overlapped I/O and driven by
// Asio's completion port. A pipe has no non-blocking write and no half close:
// every write goes through the loop, and ending the reading is kept here.

#include "quelno/platform/launcher_stream.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <windows.h>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

struct launcher_stream::connection {
    explicit connection(boost::asio::io_context& io) : pipe(io) {}
    boost::asio::windows::stream_handle pipe;
    // Reads completing after shutdown_receive or close report what a socket
    // would: eof after the first, operation_aborted after the second.
    bool receive_ended = false;
    bool closed = false;
};

launcher_stream::launcher_stream(boost::asio::io_context& io) : m_connection(std::make_unique<connection>(io)) {}

launcher_stream::~launcher_stream() = default;

void launcher_stream::connect(const std::string& name, boost::system::error_code& ec) {
    const std::wstring wide = windows::widen(name);
    if (wide.empty()) {
        ec = boost::asio::error::invalid_argument;
        return;
    }
    // The launcher made the pipe: only an existing one is opened, for this process alone.
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = windows::last_error();
        return;
    }
    m_connection->pipe.assign(handle, ec);
    if (ec) {
        ::CloseHandle(handle);
        return;
    }
    m_connection->receive_ended = false;
    m_connection->closed = false;
}

bool launcher_stream::is_open() const noexcept { return m_connection->pipe.is_open(); }

std::size_t launcher_stream::write_now(const void*, std::size_t, boost::system::error_code& ec) {
    ec = m_connection->pipe.is_open() ? boost::system::error_code(boost::asio::error::would_block)
                                      : boost::system::error_code(boost::asio::error::bad_descriptor);
    return 0;
}

void launcher_stream::async_write_some(const void* data, std::size_t size, io_handler handler) {
    m_connection->pipe.async_write_some(boost::asio::buffer(data, size), std::move(handler));
}

void launcher_stream::async_read(void* data, std::size_t size, io_handler handler) {
    connection* state = m_connection.get();
    boost::asio::async_read(state->pipe, boost::asio::buffer(data, size),
                            [state, handler = std::move(handler)](boost::system::error_code ec, std::size_t read) {
                                // Closing a pipe under a pending read fails it as broken, not aborted.
                                if (state->closed)
                                    ec = boost::asio::error::operation_aborted;
                                else if (state->receive_ended)
                                    ec = boost::asio::error::eof;
                                handler(ec, read);
                            });
}

void launcher_stream::shutdown_receive() noexcept { m_connection->receive_ended = true; }

void launcher_stream::shutdown() noexcept { m_connection->receive_ended = true; }

void launcher_stream::close(boost::system::error_code& ec) {
    if (m_connection->pipe.is_open())
        m_connection->closed = true;
    m_connection->pipe.close(ec);
}

}  // namespace quelno::platform
