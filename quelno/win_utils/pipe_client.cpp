/*
 * Keeps one connection to the launcher on the io_context. open connects and starts the read chain,
 * which alternates read_length and read_body and hands each nonempty packet to on_message. send
 * writes directly as far as the stream takes it and queues the rest in m_outgoing, while
 * write_queued keeps at most one asynchronous write outstanding over m_in_flight and swaps buffers
 * once that one is fully written. Write errors set pipe_broken and close later from the loop; read
 * errors close at once; shutdown drains the queue under a deadline. The handlers capture this, so
 * the object must outlive its pending operations.
 */
#include "quelno/win_utils/pipe_client.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "quelno/byte_cursor.h"
#include "quelno/debug/fatal.h"
#include "quelno/logging/log.h"

namespace quelno::win_utils {

namespace {
// Every log line of this file goes to this channel.
constexpr const char channel[] = "brennamor_updater";
}

pipe_client::pipe_client(boost::asio::io_context& io) : m_io(io), m_stream(io), m_flush_deadline(io) {}

void pipe_client::open(const std::string& name, boost::system::error_code& ec) {
    // A broken pipe is refused too, so it must pass through close before it can be opened again.
    if (m_state != pipe_closed) {
        ec = boost::asio::error::already_connected;
        return;
    }
    m_stream.connect(name, ec);
    if (ec)
        return;
    m_state = pipe_connected;
    read_length();
}

void pipe_client::send(pipe_packet& packet, boost::system::error_code& ec) {
    // The length field is written even when the send is then refused.
    packet.seal();
    if (m_state != pipe_connected) {
        ec = boost::asio::error::not_connected;
        return;
    }
    ec.clear();
    std::size_t taken = 0;
    // While an asynchronous write is outstanding the packet goes straight to the queue, so its
    // bytes follow those already waiting instead of overtaking them.
    if (!m_writing) {
        boost::system::error_code write_error;
        taken = m_stream.write_now(packet.data(), packet.size(), write_error);
        // would_block only means the stream took part or none of the packet; the remainder is
        // queued below.
        if (write_error && write_error != boost::asio::error::would_block) {
            QUELNO_LOG(channel, logging::level_warning, "pipe write failed: %s", write_error.message().c_str());
            break_pipe();
            return;
        }
        if (taken == packet.size())
            return;
    }
    const std::size_t rest = packet.size() - taken;
    // With 1,048,000 bytes queued and a 1000-byte rest, 1,049,000 exceeds 1,048,576, so the pipe
    // breaks instead of the queue growing.
    if (queued_bytes() + rest > max_queued_bytes) {
        QUELNO_LOG(channel, logging::level_error,
                   "the launcher does not read its pipe: dropped with %llu bytes waiting",
                   static_cast<unsigned long long>(queued_bytes() + rest));
        break_pipe();
        return;
    }
    // Only the untaken tail is queued: of a 100-byte packet with 60 taken, bytes 60 to 99.
    m_outgoing.append(reinterpret_cast<const char*>(packet.data()) + taken, rest);
    write_queued();
}

void pipe_client::write_queued() {
    if (m_writing || queued_bytes() == 0)
        return;
    // The in-flight buffer is replaced only once every byte of it is written, because the
    // outstanding write points into it.
    if (m_in_flight_sent == m_in_flight.size()) {
        m_in_flight.swap(m_outgoing);
        m_outgoing.clear();
        m_in_flight_sent = 0;
    }
    m_writing = true;
    m_stream.async_write_some(m_in_flight.data() + m_in_flight_sent, m_in_flight.size() - m_in_flight_sent,
                              [this](const boost::system::error_code& ec, std::size_t written) {
                                  on_written(ec, written);
                              });
}

void pipe_client::on_written(const boost::system::error_code& ec, std::size_t written) {
    m_writing = false;
    // After shutdown the state is already closed, but m_flushing lets the drain go on.
    if (m_state != pipe_connected && !m_flushing)
        return;  // closed meanwhile; the queue went with it
    if (ec) {
        // A failed drain just ends the flush, without logging or breaking the pipe.
        if (m_flushing) {
            close_socket();
            return;
        }
        QUELNO_LOG(channel, logging::level_warning, "pipe write failed: %s", ec.message().c_str());
        break_pipe();
        return;
    }
    m_in_flight_sent += written;
    // A short write leaves the unwritten part counted in queued_bytes, and write_queued resumes at
    // m_in_flight_sent.
    if (queued_bytes() != 0) {
        write_queued();
        return;
    }
    if (m_flushing)
        close_socket();
}

void pipe_client::break_pipe() {
    m_state = pipe_broken;
    // The close runs later from the loop and is skipped if close, shutdown or a reopen changed the
    // state meanwhile.
    boost::asio::post(m_io, [this] {
        if (m_state == pipe_broken)
            close();
    });
}

void pipe_client::close_socket() noexcept {
    boost::system::error_code ignored;
    m_stream.shutdown();
    m_stream.close(ignored);
    m_flush_deadline.cancel();
    m_flushing = false;
    // All queue state is reset so a later open starts with an empty queue.
    m_in_flight.clear();
    m_in_flight_sent = 0;
    m_outgoing.clear();
}

void pipe_client::close() {
    boost::system::error_code ec;
    m_stream.close(ec);
    if (ec)
        debug::fatal("cannot close the launcher pipe: %s", ec.message().c_str());
    // close_socket closes the stream again, ignoring the error, and empties the queue.
    close_socket();
    m_state = pipe_closed;
    // The state is already closed here, so the handler may call open again.
    if (on_disconnected)
        on_disconnected();
}

void pipe_client::shutdown() {
    // Setting closed first makes on_read_failed ignore the read that this shutdown cancels.
    m_state = pipe_closed;
    if (queued_bytes() == 0 || !m_stream.is_open()) {
        close_socket();
        return;
    }
    // The last packets (the final state among them) still go out; the read
    // ends now, and a launcher that does not take them does not hold us long.
    m_flushing = true;
    m_stream.shutdown_receive();
    m_flush_deadline.expires_after(flush_time);
    m_flush_deadline.async_wait([this](const boost::system::error_code& ec) {
        // An error means close_socket cancelled the timer; m_flushing false means the drain
        // already ended.
        if (!ec && m_flushing) {
            QUELNO_LOG(channel, logging::level_warning, "pipe closed with %llu bytes the launcher did not take",
                       static_cast<unsigned long long>(queued_bytes()));
            close_socket();
        }
    });
}

void pipe_client::read_length() {
    m_reading_length = true;
    m_stream.async_read(m_length_bytes, 2, [this](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
            on_read_failed(ec);
            return;
        }
        // Little-endian: bytes 05 00 give 5.
        m_received_length = load_le<std::uint16_t>(m_length_bytes);
        read_body();
    });
}

void pipe_client::read_body() {
    m_reading_length = false;
    // max_packet_length is 4094, the most m_receive_packet holds after its 2 header bytes.
    if (m_received_length > max_packet_length) {
        // Nothing larger than a packet is ever sent by a well-behaved launcher;
        // its bytes cannot be skipped reliably, so the pipe is dropped.
        QUELNO_LOG(channel, logging::level_error, "pipe packet too long: %u bytes", m_received_length);
        on_read_failed(boost::asio::error::message_size);
        return;
    }
    // The length header is kept, so on_message sees the layout a sent pipe_packet has: length at 0
    // and 1, message id at 2.
    m_receive_packet.resize(pipe_packet::header_size + m_received_length);
    m_receive_packet.data()[0] = m_length_bytes[0];
    m_receive_packet.data()[1] = m_length_bytes[1];
    m_stream.async_read(m_receive_packet.data() + pipe_packet::header_size, m_received_length,
                        [this](const boost::system::error_code& ec, std::size_t) {
                            if (ec) {
                                on_read_failed(ec);
                                return;
                            }
                            // A zero length carries no message id, so it is not handed to
                            // on_message.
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
    // The error handler runs while the state is still connected, before close tells
    // on_disconnected.
    if (on_read_error)
        on_read_error(ec);
    m_state = pipe_broken;
    close();
}

}  // namespace quelno::win_utils
