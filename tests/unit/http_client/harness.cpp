/*
 * Helpers shared by the HTTP client tests: response text, patterned bytes, a fixture that records
 * one transfer, and a write target kept in memory. client_test::start connects the client's
 * completion and progress callbacks to record, and run drives the loop until the transfer ends.
 * fake_target completes each write at once, fails the chosen one, or holds one until release or
 * cancel. Every completion is posted to the loop and never runs inside the call.
 */
#include "tests/unit/http_client/harness.h"

#include <cstdio>
#include <numeric>

#include <boost/asio/post.hpp>

#include "quelno/logging/log.h"

namespace brennamor_test {

namespace {

// Failed checks and errors show on stderr; the warnings of refused answers would only be noise.
void write_errors(int, const char*, int, const char*, const char* channel, int level, const char* text,
                  std::size_t length, int) {
    // Only messages at level_error or below are printed; everything else is dropped.
    if (level <= quelno::logging::level_error)
        std::fprintf(stderr, "%s %.*s\n", channel, static_cast<int>(length), text);
}

// The comma expression makes the writer's installation the initializer of a bool, so it happens
// during static initialization, before any test runs.
const bool writer_installed = (quelno::logging::set_writer(write_errors), true);

}  // namespace

std::string response(const std::string& status, const std::vector<std::string>& headers, std::string_view body) {
    std::string text = "HTTP/1.1 " + status + "\r\n";
    for (const std::string& header : headers)
        text += header + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

std::string pattern_bytes(std::size_t n, std::size_t seed) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251 + seed) % 26);
    return bytes;
}

std::uint64_t transfer_record::body_bytes() const {
    // Starting from a std::uint64_t makes the sum 64-bit, so adding many unsigned int counts does
    // not wrap.
    return std::accumulate(progress.begin(), progress.end(), std::uint64_t{0});
}

void client_test::start(const std::string& port, const char* path, quelno::platform::async_write_target* file,
                        std::uint64_t offset, std::function<void(unsigned int)> on_progress) {
    client.get(
        "127.0.0.1", port.c_str(), path,
        [this](const boost::system::error_code& error, unsigned short status) {
            ++record.completions;
            record.error = error;
            record.status = status;
        },
        [this, on_progress](unsigned int n) {
            // The count goes into record before on_progress runs, so the hook already sees it
            // there.
            record.progress.push_back(n);
            if (on_progress)
                on_progress(n);
        },
        file, offset);
}

void client_test::run() {
    // A previous run leaves io stopped, and restart is needed before it runs again.
    io.restart();
    // run_for ends either when the work runs out or after 30 s. Only in the first case is io
    // stopped, so a loop that is not stopped means the transfer hung.
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped()) << "the transfer did not end";
}

void fake_target::async_write_at(std::uint64_t offset, const char* data, std::size_t size, write_handler handler) {
    // Every call is counted from 0, failed and held ones included; fail_write of -1 never matches.
    const int number = writes++;
    if (number == fail_write) {
        // A failed write reports 0 bytes and leaves contents untouched.
        boost::asio::post(io_, [handler, error = failure] { handler(error, 0); });
        return;
    }
    if (hold) {
        held_offset_ = offset;
        // Only the pointer is kept, so the caller's buffer must stay alive until release or
        // cancel.
        held_data_ = data;
        held_size_ = size;
        held_handler_ = std::move(handler);
        return;
    }
    complete(offset, data, size, std::move(handler));
}

void fake_target::complete(std::uint64_t offset, const char* data, std::size_t size, write_handler handler) {
    // Grows with NULs to cover the write. For example, empty contents and 10 bytes at offset 1000
    // give 1010 bytes, the first 1000 of them NUL.
    if (contents.size() < offset + size)
        contents.resize(offset + size, '\0');
    contents.replace(offset, size, data, size);
    boost::asio::post(io_, [handler, size] { handler({}, size); });
}

void fake_target::release() {
    if (held_handler_)
        complete(held_offset_, held_data_, held_size_, std::exchange(held_handler_, nullptr));
}

void fake_target::cancel() {
    // With no held write there is nothing to abort, because every other write has already posted
    // its completion.
    if (held_handler_)
        boost::asio::post(io_, [handler = std::exchange(held_handler_, nullptr)] {
            handler(boost::asio::error::operation_aborted, 0);
        });
}

}  // namespace brennamor_test
