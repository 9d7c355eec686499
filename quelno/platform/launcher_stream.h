#pragma once
// The byte stream to the launcher, connected by the name the launcher gave:
// a local stream socket named by its path on Linux, a named pipe on Windows.
// Completions run on the I/O loop.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace quelno::platform {

class launcher_stream {
public:
    using io_handler = std::function<void(const boost::system::error_code&, std::size_t)>;

    explicit launcher_stream(boost::asio::io_context& io);
    ~launcher_stream();
    launcher_stream(const launcher_stream&) = delete;
    launcher_stream& operator=(const launcher_stream&) = delete;

    // Connects to the launcher's end, which must exist already. On failure the
    // stream stays closed.
    void connect(const std::string& name, boost::system::error_code& ec);
    bool is_open() const noexcept;

    // Writes what the stream takes without waiting, maybe nothing (then
    // would_block); never blocks the loop.
    std::size_t write_now(const void* data, std::size_t size, boost::system::error_code& ec);
    // Writes some of the bytes, which stay untouched until the handler runs.
    void async_write_some(const void* data, std::size_t size, io_handler handler);
    // Reads exactly size bytes, or fails.
    void async_read(void* data, std::size_t size, io_handler handler);

    // Ends the reading (a pending read completes with eof) or both directions,
    // leaving the stream open; outstanding writes go on in the first case.
    void shutdown_receive() noexcept;
    void shutdown() noexcept;
    // Closes; an outstanding operation completes with operation_aborted.
    void close(boost::system::error_code& ec);

private:
    struct connection;
    std::unique_ptr<connection> m_connection;
};

}  // namespace quelno::platform
