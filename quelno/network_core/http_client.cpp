/*
 * Runs one HTTP/1.0 GET at a time on a Boost.Asio io_context. It resolves the host, connects to
 * each resolved endpoint in turn, sends the request, reads the head and checks status and headers.
 * The body then goes either into body_ in memory, or through two transfer buffers that alternate
 * between socket reads and asynchronous writes to a file target at write_offset_. Every handler is
 * bound through current, and finish bumps serial_, so completions from an earlier transfer are
 * dropped. phase_ tells which network operation is pending and canceling_ why the transfer is
 * stopping; finish calls on_complete_ and returns to idle.
 */
#include "quelno/network_core/http_client.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "quelno/debug/check.h"
#include "quelno/logging/log.h"

namespace quelno::network_core {

namespace {

constexpr const char* log_channel = "brennamor_updater";
constexpr std::size_t memory_read_size = 64 * 1024;

constexpr auto warning = ::quelno::logging::level_warning;

// Host, port and path go into the request text as they are; a space or a control
// character would let the caller's text (a URL from the version answer) end the
// request line early or add header lines.
bool is_request_token(const char* text) noexcept {
    // Null and empty texts are refused.
    if (text == nullptr || text[0] == '\0')
        return false;
    for (const char* c = text; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7f)
            return false;
    return true;
}

}  // namespace

bool usable_port_text(std::string_view port) noexcept {
    if (port.empty())
        return false;
    // A port that is not all digits is a service name left to the resolver, such as "http".
    if (port.find_first_not_of("0123456789") != std::string_view::npos)
        return true;
    std::uint32_t value = 0;
    for (char digit : port) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        // The check runs after every digit, so the value stays below 655360 and cannot wrap;
        // "65536" fails at its last digit, while "0" passes.
        if (value > 65535)
            return false;
    }
    return true;
}

// Binds member to this and to the serial_ of the moment; once finish has bumped serial_, a late
// completion from that transfer runs nothing.
template <auto member>
auto http_client::current() noexcept {
    // Small enough for the file target's handler to be stored without allocating.
    return [this, serial = serial_](const auto&... arguments) {
        if (serial == serial_)
            (this->*member)(arguments...);
    };
}

// The two transfer buffers are left uninitialized; get marks both free before any use.
http_client::http_client(boost::asio::io_context& io)
    : io_(io),
      resolver_(io),
      socket_(io),
      transfer_buffers_(std::make_unique_for_overwrite<transfer_buffer[]>(2)),
      deadline_(io) {}

http_client::~http_client() { close_socket(); }

std::string_view http_client::body() const noexcept {
    // Only a transfer without a file target fills body_.
    if (!to_memory_)
        return {};
    return body_;
}

http_client_state http_client::state() const noexcept {
    if (phase_ == http_phase::idle)
        return http_client_state::idle;
    return canceling_ == cancel_reason::none ? http_client_state::in_progress : http_client_state::canceling;
}

void http_client::set_inactivity_timeout(std::chrono::seconds timeout) noexcept {
    // Zero or negative timeouts become one second.
    inactivity_timeout_ = std::max(timeout, std::chrono::seconds(1));
}

void http_client::get(const char* host, const char* const port, const char* path,
                      const complete_callback& on_complete, const progress_callback& on_progress,
                      platform::async_write_target* file, std::uint64_t offset) {
    // Only one transfer at a time: get requires the idle phase.
    QUELNO_CHECK(phase_ == http_phase::idle, "http client get while a transfer is running (phase %u)",
                 static_cast<unsigned>(phase_));
    phase_ = http_phase::resolving;
    canceling_ = cancel_reason::none;
    on_complete_ = on_complete;
    on_progress_ = on_progress;
    deferred_error_.clear();
    refused_because_ = bad_response_cause::none;
    request_.clear();
    response_.clear();
    body_.clear();
    body_.shrink_to_fit();  // a large memory body is not kept beyond the next transfer
    probing_overflow_ = false;
    head_size_ = 0;
    read_start_ = 0;
    // A transfer that ended with an error may have left data here; it must never reach the next file.
    for (std::size_t i = 0; i < 2; ++i) {
        transfer_buffers_[i].state = transfer_buffer_state::free;
        transfer_buffers_[i].size = 0;
    }
    reading_ = nullptr;
    writing_ = nullptr;
    headers_ = http_headers{};
    status_ = 0;
    // position_ counts resource bytes held and starts at offset in both modes; write_offset_ is
    // where the next file write goes.
    position_ = offset;
    expected_total_ = 0;
    total_known_ = false;
    to_memory_ = file == nullptr;
    file_ = file;
    write_offset_ = file != nullptr ? offset : 0;
    // The timer is armed before the checks, so even a refused request runs under it; finish
    // cancels it.
    note_activity();
    wait_for_deadline();

    // A refusal is reported from a posted handler, so on_complete never runs inside get.
    if (refuse_request(host, port, path))
        return;
    build_request(host, path, offset);

    QUELNO_LOG(log_channel, ::quelno::logging::level_info, "port: %s", port);
    // The resolver gets "80" for the service "http"; any other port text goes as it is.
    const char* service = std::strcmp(port, "http") == 0 ? "80" : port;
    resolver_.async_resolve(host, service, current<&http_client::handle_resolve>());
}

bool http_client::refuse_request(const char* host, const char* port, const char* path) {
    if (is_request_token(host) && is_request_token(port) && is_request_token(path) && path[0] == '/' &&
        usable_port_text(port))
        return false;
    QUELNO_LOG(log_channel, warning, "Refused request with an unusable host, port or path: %s %s %s",
               host != nullptr ? host : "(null)", port != nullptr ? port : "(null)", path != nullptr ? path : "(null)");
    // phase_ stays resolving until this runs. A cancel in the meantime only cancels an idle
    // resolver, and this handler then reports operation_aborted.
    boost::asio::post(io_, [this, serial = serial_] {
        if (serial != serial_)
            return;
        phase_ = http_phase::ended;
        if (canceling_ != cancel_reason::none)
            finish(boost::asio::error::operation_aborted, 0);
        else
            finish(boost::asio::error::invalid_argument, 0);
    });
    return true;
}

void http_client::build_request(const char* host, const char* path, std::uint64_t offset) {
    request_.append("GET ").append(path).append(" HTTP/1.0\r\n");
    request_.append("Host: ").append(host).append("\r\n");
    request_.append("Accept: */*\r\n");
    if (offset != 0)
        request_.append("Range: bytes=").append(std::to_string(offset)).append("-\r\n");
    // HTTP/1.0 with Connection: close lets the end of the stream mark the end of a body of unknown
    // size.
    request_.append("Connection: close\r\n\r\n");
}

void http_client::handle_resolve(const boost::system::error_code& error,
                                 const boost::asio::ip::tcp::resolver::results_type& results) {
    // Each handler sets ended on entry, since its network operation is no longer pending;
    // stop_if_canceling relies on this through network_outstanding.
    phase_ = http_phase::ended;
    note_activity();
    if (stop_if_canceling())
        return;
    if (error || results.empty()) {
        // An empty result with no error is still reported, as host_not_found.
        const boost::system::error_code reported = error ? error : boost::asio::error::host_not_found;
        QUELNO_LOG(log_channel, warning, "Error (%s) during receiving answer for request: %s",
                   reported.message().c_str(), request_.c_str());
        finish(reported, 0);
        return;
    }
    // The results are kept in a member so that next_endpoint_ stays valid across connects.
    endpoints_ = results;
    next_endpoint_ = endpoints_.begin();
    connect_next();
}

void http_client::connect_next() {
    const boost::asio::ip::tcp::endpoint endpoint = next_endpoint_->endpoint();
    // The iterator is advanced before connecting, so handle_connect knows whether another endpoint
    // remains.
    ++next_endpoint_;
    phase_ = http_phase::connecting;
    socket_.async_connect(endpoint, current<&http_client::handle_connect>());
}

void http_client::handle_connect(const boost::system::error_code& error) {
    phase_ = http_phase::ended;
    note_activity();
    if (stop_if_canceling())
        return;
    if (error) {
        // async_connect opens a closed socket again for the next endpoint.
        close_socket();
        if (next_endpoint_ != endpoints_.end()) {
            connect_next();
            return;
        }
        QUELNO_LOG(log_channel, warning, "Async connect failed: %s", error.message().c_str());
        finish(error, 0);
        return;
    }
    phase_ = http_phase::sending_request;
    // request_ must stay untouched until the write completes; async_write sends all of it or
    // fails.
    boost::asio::async_write(socket_, boost::asio::buffer(request_), current<&http_client::handle_write_request>());
}

void http_client::handle_write_request(const boost::system::error_code& error, std::size_t) {
    phase_ = http_phase::ended;
    note_activity();
    if (stop_if_canceling())
        return;
    if (error) {
        close_socket();
        QUELNO_LOG(log_channel, warning, "Async write failed: %s", error.message().c_str());
        finish(error, 0);
        return;
    }
    read_head();
}

void http_client::read_head() {
    // Reads go straight into the head's room, which never grows past its limit.
    read_start_ = response_.size();
    // handle_read_status_line trims response_ back to the bytes actually received.
    response_.resize(max_head_size);
    phase_ = http_phase::reading_head;
    socket_.async_read_some(boost::asio::buffer(response_.data() + read_start_, max_head_size - read_start_),
                            current<&http_client::handle_read_status_line>());
}

void http_client::handle_read_status_line(const boost::system::error_code& error, std::size_t received) {
    phase_ = http_phase::ended;
    note_activity();
    response_.resize(read_start_ + received);
    if (stop_if_canceling())
        return;
    if (error) {
        close_socket();
        QUELNO_LOG(log_channel, warning, "Reading until \\r\\n\\r\\n failed: %s", error.message().c_str());
        finish(error, 0);
        return;
    }
    // The search starts three bytes before the new data so that a blank line split across reads is
    // found. Example: a read ending in "\r\n\r" followed by one starting with "\n".
    const std::size_t search_from = read_start_ >= 3 ? read_start_ - 3 : 0;
    const std::size_t blank_line = response_.find("\r\n\r\n", search_from);
    if (blank_line == std::string::npos) {
        if (response_.size() < max_head_size) {
            read_head();
            return;
        }
        QUELNO_LOG(log_channel, warning, "Response head is longer than %zu bytes", max_head_size);
        // A full head room with no blank line is refused.
        refuse(bad_response_cause::head_too_long, 0);
        return;
    }
    // The head includes the blank line; anything after it in response_ is body.
    head_size_ = blank_line + 4;
    accept_head();
}

void http_client::accept_head() {
    const std::string_view head = std::string_view(response_).substr(0, head_size_);
    const http_status_line line = parse_status_line(head);
    status_ = line.status;
    if (!line.valid) {
        QUELNO_LOG(log_channel, warning, "Bad status line in response, status %u", static_cast<unsigned>(line.status));
        refuse(bad_response_cause::bad_status_line, line.status);
        return;
    }
    switch (status_) {
    case 200:
        // The server ignored or was not asked for a range: the resource starts over.
        write_offset_ = 0;
        position_ = 0;
        break;
    case 206:
    // 206 and 416 keep the offsets; decide_expected_total checks them against Content-Range.
    case 416: break;
    default:
        QUELNO_LOG(log_channel, warning, "Unexpected HTTP status %u", static_cast<unsigned>(status_));
        refuse(bad_response_cause::unexpected_status, status_);
        return;
    }
    const char* failure = "";
    if (!read_headers(head.substr(line.length), headers_, failure)) {
        QUELNO_LOG(log_channel, warning, "Can't read lines from response: %s", failure);
        refuse(bad_response_cause::bad_headers, 0);
        return;
    }
    // False means decide_expected_total has already finished the transfer, either with a refusal
    // or with a satisfied 416.
    if (!decide_expected_total())
        return;
    // A body of unannounced size is limited later, by the body's capacity and the overflow probe.
    if (to_memory_ && total_known_ && expected_total_ > max_memory_body_size) {
        QUELNO_LOG(log_channel, warning, "Announced body of %" PRIu64 " bytes is larger than %zu bytes",
                   expected_total_, max_memory_body_size);
        refuse(bad_response_cause::body_too_long, status_);
        return;
    }
    // Progress 0 marks an accepted head; the callback may cancel, hence the check before reading
    // on.
    if (on_progress_)
        on_progress_(0);
    if (stop_if_canceling())
        return;
    start_body();
}

bool http_client::decide_expected_total() {
    if (status_ == 200) {
        // Without Content-Length, total_known_ stays false and the body runs to the end of the
        // stream.
        expected_total_ = headers_.content_length;
        total_known_ = headers_.has_content_length;
        return true;
    }
    if (status_ == 206) {
        // Example: holding 1000 bytes, "bytes 1000-4999/5000" fits and sets the total to 5000,
        // while a range starting at 0 or ending at 2999 is refused.
        const bool fits = headers_.has_content_range && !headers_.range_unsatisfied &&
                          headers_.range_first == position_ && headers_.range_total != 0 &&
                          headers_.range_last == headers_.range_total - 1;
        if (!fits) {
            QUELNO_LOG(log_channel, warning, "Content-Range %" PRIu64 "-%" PRIu64 "/%" PRIu64
                       " does not continue at %" PRIu64 " up to the end",
                       headers_.range_first, headers_.range_last, headers_.range_total, position_);
            refuse(bad_response_cause::range_mismatch, 206);
            return false;
        }
        expected_total_ = headers_.range_total;
        total_known_ = true;
        return true;
    }
    // 416: nothing is left to send when the resource is exactly as long as what we hold.
    if (headers_.has_content_range && headers_.range_total != position_) {
        QUELNO_LOG(log_channel, warning, "Range not satisfiable: resource has %" PRIu64 " bytes, we hold %" PRIu64,
                   headers_.range_total, position_);
        refuse(bad_response_cause::range_mismatch, 416);
        return false;
    }
    // Example: holding 5000 bytes with a range total of 5000, or with no Content-Range, the
    // transfer succeeds without reading a body.
    expected_total_ = position_;
    total_known_ = true;
    close_socket();
    // finish has run here, so false tells accept_head to stop.
    finish({}, 0);
    return false;
}

void http_client::start_body() {
    // Body bytes that came with the head are taken like those of any later read.
    std::size_t early = response_.size() - head_size_;
    if (to_memory_) {
        // The body's room is taken once, at its final size: growing it step by
        // step would hold the old and the new copy at once.
        body_.reserve(total_known_ ? static_cast<std::size_t>(expected_total_ - position_) : max_memory_body_size);
        // Capped to the reserved room so that assign never reallocates body_.
        early = std::min(early, body_.capacity());
        body_.assign(response_.data() + head_size_, early);
        response_.resize(head_size_);
        // Memory reads write straight into body_, and take_body sizes body_ as read_start_ plus
        // accepted, so the early bytes start at 0.
        read_start_ = 0;
    } else {
        reading_ = &transfer_buffers_[0];
        reading_->state = transfer_buffer_state::reading;
        // A file download starts in buffer 0, with the early body bytes as its first content.
        std::memcpy(reading_->data.data(), response_.data() + head_size_, early);
        response_.resize(head_size_);
    }
    // Early bytes go through take_body without end of stream, so a body of known size that came
    // complete with the head still finishes here.
    take_body(early, false);
}

void http_client::handle_read_content(const boost::system::error_code& error, std::size_t received) {
    phase_ = http_phase::ended;
    note_activity();
    // A memory read wrote past body_'s size, so body_ is trimmed to what arrived; the probe reads
    // into overflow_probe_ instead.
    if (to_memory_ && !probing_overflow_)
        body_.resize(read_start_ + received);
    if (stop_if_canceling())
        return;
    // The end of the stream is no error: its bytes are taken and the body ends.
    const bool end_of_stream = error == boost::asio::error::eof;
    if (error && !end_of_stream) {
        close_socket();
        // No read is started while an error waits, so the write's completion reports it.
        if (writing_ != nullptr) {
            // The socket is closed, so only the write's completion is left to report the error.
            deferred_error_ = error;
            return;
        }
        QUELNO_LOG(log_channel, warning, "Async read failed: %s", error.message().c_str());
        finish(error, 0);
        return;
    }
    if (probing_overflow_) {
        probing_overflow_ = false;
        // Any byte past the full body is an overflow; zero bytes at the end of the stream ends the
        // body normally.
        if (received != 0) {
            QUELNO_LOG(log_channel, warning, "Response body is longer than %zu bytes", max_memory_body_size);
            refuse(bad_response_cause::body_too_long, status_);
            return;
        }
    }
    take_body(received, end_of_stream);
}

void http_client::take_body(std::size_t received, bool end_of_stream) {
    std::size_t accepted = received;
    bool complete = end_of_stream;
    // Past the announced size nothing is kept: the download never grows beyond the resource.
    if (total_known_ && received >= expected_total_ - position_) {
        accepted = static_cast<std::size_t>(expected_total_ - position_);
        complete = true;
        if (received > accepted)
            QUELNO_LOG(log_channel, warning, "Ignored %zu bytes past the announced end of the body at %" PRIu64,
                       received - accepted, expected_total_);
    }
    if (to_memory_) {
        body_.resize(read_start_ + accepted);
    } else {
        reading_->size += static_cast<std::uint32_t>(accepted);
        // A buffer past handoff_size, or the last one, goes to the writer, and continue_reading
        // takes a free buffer for further reads.
        if (reading_->size > transfer_buffer::handoff_size || complete)
            hand_off_reading_buffer();
    }
    position_ += accepted;
    // Progress reports only accepted bytes, never those cut off past the total.
    if (accepted > 0 && on_progress_)
        on_progress_(static_cast<unsigned int>(accepted));
    if (stop_if_canceling())
        return;
    if (complete)
        end_body();
    else
        continue_reading();
}

void http_client::end_body() {
    close_socket();
    if (to_memory_ && total_known_ && position_ < expected_total_) {
        // A file download resumes from what arrived; a short answer in memory is simply incomplete.
        QUELNO_LOG(log_channel, warning, "Connection closed after %" PRIu64 " of %" PRIu64 " body bytes", position_,
                   expected_total_);
        finish(boost::asio::error::eof, 0);
        return;
    }
    if (writing_ != nullptr)
        return;  // the last write's completion finishes
    finish({}, 0);
}

void http_client::continue_reading() {
    if (to_memory_) {
        read_start_ = body_.size();
        // Example: a capacity of 100000 with 65536 held leaves a room of 34464, below the 64 KiB
        // read size.
        const std::size_t room = std::min(memory_read_size, body_.capacity() - read_start_);
        phase_ = http_phase::reading_body;
        if (room == 0) {
            // Full to the limit: only the end of the stream may follow.
            probing_overflow_ = true;
            socket_.async_read_some(boost::asio::buffer(&overflow_probe_, 1),
                                    current<&http_client::handle_read_content>());
            return;
        }
        // body_ is grown to the room first, and handle_read_content trims it to what arrived.
        body_.resize(read_start_ + room);
        socket_.async_read_some(boost::asio::buffer(body_.data() + read_start_, room),
                                current<&http_client::handle_read_content>());
        return;
    }
    if (reading_ == nullptr) {
        // A new buffer is needed after a hand-off; with both buffers filled or being written,
        // reading waits.
        for (std::size_t i = 0; i < 2 && reading_ == nullptr; ++i)
            if (transfer_buffers_[i].state == transfer_buffer_state::free)
                reading_ = &transfer_buffers_[i];
        if (reading_ == nullptr) {
            // handle_written_to_stream resumes reading from this phase once a buffer is free.
            phase_ = http_phase::waiting_for_write;
            return;
        }
        reading_->state = transfer_buffer_state::reading;
    }
    phase_ = http_phase::reading_body;
    socket_.async_read_some(
        boost::asio::buffer(reading_->data.data() + reading_->size, transfer_buffer::capacity - reading_->size),
        current<&http_client::handle_read_content>());
}

void http_client::hand_off_reading_buffer() {
    // An empty buffer goes straight back to free instead of being written.
    reading_->state = reading_->size != 0 ? transfer_buffer_state::filled : transfer_buffer_state::free;
    reading_ = nullptr;
    start_write();
}

void http_client::start_write() {
    // Only one file write runs at a time; the next filled buffer is written from this write's
    // completion.
    if (writing_ != nullptr)
        return;
    for (std::size_t i = 0; i < 2 && writing_ == nullptr; ++i)
        if (transfer_buffers_[i].state == transfer_buffer_state::filled)
            writing_ = &transfer_buffers_[i];
    if (writing_ == nullptr)
        return;
    writing_->state = transfer_buffer_state::writing;
    // write_offset_ moves only in the completion, by the bytes the target reports as written.
    file_->async_write_at(write_offset_, writing_->data.data(), writing_->size,
                          current<&http_client::handle_written_to_stream>());
}

void http_client::handle_written_to_stream(const boost::system::error_code& error, std::size_t written) {
    // The buffer is released and the offset advanced even on error.
    writing_->state = transfer_buffer_state::free;
    writing_->size = 0;
    writing_ = nullptr;
    write_offset_ += written;
    // A slow disk holds the reading back; that is no silence of the server.
    note_activity();
    if (stop_if_canceling())
        return;
    // A read error that waited for this write is reported before the write's own result.
    if (deferred_error_) {
        QUELNO_LOG(log_channel, warning, "Can't proceed writing due to error that happened before: %s",
                   deferred_error_.message().c_str());
        finish(deferred_error_, 0);
        return;
    }
    if (error) {
        // A write error stops the socket side too; begin_cancel records the cancel as the owner's.
        begin_cancel();
        QUELNO_LOG(log_channel, warning, "Async write failed with write to stream error: %s", error.message().c_str());
        finish(error, 0);
        return;
    }
    // Reading resumes now that a buffer is free.
    if (phase_ == http_phase::waiting_for_write)
        continue_reading();
    start_write();
    // The body ended while this write ran; with no write left, the transfer succeeds.
    if (phase_ == http_phase::ended && writing_ == nullptr)
        finish({}, 0);
}

void http_client::cancel() {
    // No transfer is running while idle, so no completion is reported.
    if (phase_ == http_phase::idle)
        return;
    // The owner's cancellation wins over a time-out already under way: it is
    // reported as a cancellation, which the owner is waiting for.
    if (canceling_ != cancel_reason::none) {
        if (canceling_ == cancel_reason::timeout && writing_ != nullptr)
            file_->cancel();  // the time-out let the last writes finish; a stop does not wait for them
        canceling_ = cancel_reason::owner;
        return;
    }
    canceling_ = cancel_reason::owner;
    // begin_cancel aborts pending operations; each handler then returns through stop_if_canceling.
    begin_cancel();
}

void http_client::begin_cancel() {
    if (canceling_ == cancel_reason::none)
        canceling_ = cancel_reason::owner;
    // While resolving, only the resolver has work; the socket is not yet open.
    if (phase_ == http_phase::resolving) {
        resolver_.cancel();
        return;
    }
    close_socket();
    // A time-out lets a running file write complete so that its data is kept; the owner's cancel
    // also cancels that write.
    if (writing_ != nullptr && canceling_ == cancel_reason::owner)
        file_->cancel();
}

void http_client::wait_for_deadline() {
    // The deadline counts from the last activity, not from now.
    deadline_.expires_at(last_activity_ + inactivity_timeout_);
    deadline_.async_wait(current<&http_client::handle_deadline>());
}

void http_client::handle_deadline(const boost::system::error_code& error) {
    // The error case includes the cancel done by finish; idle or an already stopping transfer
    // leaves nothing to time out.
    if (error || phase_ == http_phase::idle || canceling_ != cancel_reason::none)
        return;
    // Activity moves the deadline without touching the timer; look again then.
    if (std::chrono::steady_clock::now() < last_activity_ + inactivity_timeout_) {
        wait_for_deadline();
        return;
    }
    QUELNO_LOG(log_channel, warning, "HTTP transfer timed out: nothing received for %lld s (phase %u)",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(inactivity_timeout_).count()),
               static_cast<unsigned>(phase_));
    // finish reports this cancellation as timed_out.
    canceling_ = cancel_reason::timeout;
    begin_cancel();
}

bool http_client::network_outstanding() const noexcept {
    // True while a resolver or socket operation is pending.
    switch (phase_) {
    case http_phase::resolving:
    case http_phase::connecting:
    case http_phase::sending_request:
    case http_phase::reading_head:
    case http_phase::reading_body: return true;
    case http_phase::idle:
    case http_phase::waiting_for_write:
    case http_phase::ended: return false;
    }
    return false;
}

// Once canceled, every handler that returns closes what is left and the last one
// to return reports the cancellation.
bool http_client::stop_if_canceling() {
    if (canceling_ == cancel_reason::none)
        return false;
    close_socket();
    // What arrived before a silence is good data: it goes to the file, so that
    // the retry asks only for the rest.
    if (canceling_ == cancel_reason::timeout && !to_memory_) {
        // The reading buffer is handed off only once its socket read has completed, since a
        // pending read may still write into it.
        if (reading_ != nullptr && !network_outstanding())
            hand_off_reading_buffer();
        start_write();
    }
    if (!network_outstanding() && writing_ == nullptr)
        finish(boost::asio::error::operation_aborted, 0);
    return true;
}

void http_client::fail(const boost::system::error_code& error, unsigned short status) {
    close_socket();
    finish(error, status);
}

void http_client::refuse(bad_response_cause cause, unsigned short status) {
    // The cause is kept in refused_because_; the owner sees http_error::bad_response together with
    // status.
    refused_because_ = cause;
    fail(http_error::bad_response, status);
}

void http_client::close_socket() noexcept {
    if (!socket_.is_open())
        return;
    boost::system::error_code ignored;
    // Close errors are ignored, which keeps close_socket usable from the destructor.
    socket_.close(ignored);
}

void http_client::finish(const boost::system::error_code& error, unsigned short status) {
    // Read before canceling_ is reset: an abort caused by the timer becomes timed_out.
    const bool timed_out = canceling_ == cancel_reason::timeout && error == boost::asio::error::operation_aborted;
    phase_ = http_phase::idle;
    canceling_ = cancel_reason::none;
    // Bumping serial_ makes every handler still pending from this transfer a no-op, the deadline's
    // included.
    ++serial_;
    deadline_.cancel();
    // Through a copy: the callback may start the next get, which replaces the stored one.
    const complete_callback callback = on_complete_;
    if (callback)
        callback(timed_out ? boost::system::error_code(boost::asio::error::timed_out) : error, status);
}

}  // namespace quelno::network_core
