#pragma once
// Fetches one resource with a single HTTP/1.0 GET over plain TCP, into memory or
// into an open file from a given byte offset. Everything runs as handlers of the
// owner's I/O loop, so the client takes no locks. Each get ends exactly once
// through on_complete, never from inside get itself.
//
// Only what the updater needs is spoken: no TLS, proxy, redirect, keep-alive,
// chunked coding or authentication. Every request says "Connection: close" and
// the body ends with the stream, or at the size the server announced.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include "quelno/network_core/http_error.h"
#include "quelno/network_core/http_response_head.h"
#include "quelno/network_core/transfer_buffer.h"
#include "quelno/platform/async_file.h"

namespace quelno::network_core {

enum class http_client_state : std::uint32_t {
    idle = 0,
    in_progress = 1,
    canceling = 2,
};

// A port as get() takes it: a service name, or a number from 0 to 65535 (a
// larger one would be taken modulo 65536 by the resolver and reach another port).
bool usable_port_text(std::string_view port) noexcept;

// Where a transfer stands. Only the network step named by the phase is
// outstanding; a file write may be outstanding beside it.
enum class http_phase : std::uint8_t {
    idle = 0,
    resolving,
    connecting,
    sending_request,
    reading_head,
    reading_body,
    waiting_for_write,  // both transfer buffers are busy; reading resumes when a write completes
    ended,              // no network operation is outstanding and none will start; at most a file write is
};

class http_client {
public:
    using complete_callback = boost::function<void(const boost::system::error_code&, unsigned short)>;
    using progress_callback = boost::function<void(unsigned int)>;

    // A hostile or broken server must not grow the process without bound: a
    // longer head or memory-mode body ends the transfer with bad_response.
    static constexpr std::size_t max_head_size = 64 * 1024;
    static constexpr std::size_t max_memory_body_size = 16 * 1024 * 1024;
    // A server that sends nothing for this long (while connecting, before the
    // head or inside the body) ends the transfer with timed_out.
    static constexpr std::chrono::seconds default_inactivity_timeout{60};

    explicit http_client(boost::asio::io_context& io);
    // Only while idle, or once the loop no longer runs: pending handlers refer to the client.
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // Starts one transfer; only while idle. port "http" means 80. With a file the
    // body is written to it from offset on; without one it is kept in memory.
    // on_progress gets 0 once the headers are accepted, then every count of body
    // bytes received.
    void get(const char* host, const char* const port, const char* path, const complete_callback& on_complete,
             const progress_callback& on_progress, platform::async_write_target* file, std::uint64_t offset);

    // The transfer then ends with exactly one on_complete(operation_aborted, 0).
    void cancel();

    // For the transfers that start after this call; at least one second.
    void set_inactivity_timeout(std::chrono::seconds timeout) noexcept;

    http_client_state state() const noexcept;
    http_phase phase() const noexcept { return phase_; }
    // Size of the whole resource as decided from the headers (0 when not announced).
    std::uint64_t expected_total() const noexcept { return expected_total_; }
    // Offset in the resource of the next body byte.
    std::uint64_t position() const noexcept { return position_; }
    // The body of the last successful memory-mode transfer.
    std::string_view body() const noexcept;
    // Why the last transfer ended with bad_response (none when it did not).
    bad_response_cause refused_because() const noexcept { return refused_because_; }

private:
    template <auto member>
    auto current() noexcept;

    bool refuse_request(const char* host, const char* port, const char* path);
    void build_request(const char* host, const char* path, std::uint64_t offset);

    void handle_resolve(const boost::system::error_code& error, const boost::asio::ip::tcp::resolver::results_type& results);
    void connect_next();
    void handle_connect(const boost::system::error_code& error);
    void handle_write_request(const boost::system::error_code& error, std::size_t written);
    void read_head();
    void handle_read_status_line(const boost::system::error_code& error, std::size_t received);
    void accept_head();
    bool decide_expected_total();
    void start_body();
    void handle_read_content(const boost::system::error_code& error, std::size_t received);
    void take_body(std::size_t received, bool end_of_stream);
    void end_body();
    void continue_reading();
    void hand_off_reading_buffer();
    void start_write();
    void handle_written_to_stream(const boost::system::error_code& error, std::size_t written);

    void note_activity() noexcept { last_activity_ = std::chrono::steady_clock::now(); }
    void wait_for_deadline();
    void handle_deadline(const boost::system::error_code& error);
    bool network_outstanding() const noexcept;
    void begin_cancel();
    bool stop_if_canceling();
    void fail(const boost::system::error_code& error, unsigned short status);
    void refuse(bad_response_cause cause, unsigned short status);
    void close_socket() noexcept;
    void finish(const boost::system::error_code& error, unsigned short status);

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::resolver::results_type endpoints_;
    boost::asio::ip::tcp::resolver::results_type::const_iterator next_endpoint_;

    std::string request_;
    // The head as received (never more than max_head_size bytes).
    std::string response_;
    std::size_t head_size_ = 0;
    std::size_t read_start_ = 0;  // where the outstanding read into response_ or body_ puts its bytes
    // The body in memory mode. Its room is set once, before the first body byte,
    // and it never grows past max_memory_body_size.
    std::string body_;
    // The one byte that tells a body of exactly the limit from a longer one.
    char overflow_probe_ = 0;
    bool probing_overflow_ = false;

    std::unique_ptr<transfer_buffer[]> transfer_buffers_;
    transfer_buffer* reading_ = nullptr;
    transfer_buffer* writing_ = nullptr;

    complete_callback on_complete_;
    progress_callback on_progress_;

    http_headers headers_;
    unsigned short status_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t expected_total_ = 0;
    bool total_known_ = false;
    boost::system::error_code deferred_error_;
    bad_response_cause refused_because_ = bad_response_cause::none;
    bool to_memory_ = true;
    platform::async_write_target* file_ = nullptr;
    std::uint64_t write_offset_ = 0;

    enum class cancel_reason : std::uint8_t { none, owner, timeout };
    http_phase phase_ = http_phase::idle;
    cancel_reason canceling_ = cancel_reason::none;

    boost::asio::steady_timer deadline_;
    std::chrono::steady_clock::duration inactivity_timeout_ = default_inactivity_timeout;
    std::chrono::steady_clock::time_point last_activity_;
    // Numbers the transfers; a completion of an earlier one is ignored.
    std::uint64_t serial_ = 0;
};

}  // namespace quelno::network_core
