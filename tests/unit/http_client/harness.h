#pragma once
// What the client's tests share: a loop with a client, the record of one
// transfer, a file target that misbehaves on demand, and temporary files.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quelno/network_core/http_client.h"
#include "quelno/platform/async_file.h"
#include "tests/support/temp_folder.h"

namespace brennamor_test {

using quelno::network_core::http_client;

// "HTTP/1.1 <status>\r\n" + header lines + blank line + body.
std::string response(const std::string& status, const std::vector<std::string>& headers, std::string_view body);
// n bytes of a pattern that shows misplaced offsets.
std::string pattern_bytes(std::size_t n, std::size_t seed = 0);

struct transfer_record {
    int completions = 0;
    boost::system::error_code error;
    unsigned short status = 0;
    std::vector<unsigned int> progress;
    std::uint64_t body_bytes() const;
};

class client_test : public ::testing::Test {
protected:
    // Starts a GET on 127.0.0.1; on_progress runs after the record noted the count.
    void start(const std::string& port, const char* path, quelno::platform::async_write_target* file,
               std::uint64_t offset, std::function<void(unsigned int)> on_progress = {});
    // Runs the loop until nothing is left to do (or a generous time-out for a hung client).
    void run();

    boost::asio::io_context io;
    http_client client{io};
    transfer_record record;
};

// A file target kept in memory that fails or holds writes on demand.
class fake_target final : public quelno::platform::async_write_target {
public:
    explicit fake_target(boost::asio::io_context& io) : io_(io) {}

    void async_write_at(std::uint64_t offset, const char* data, std::size_t size, write_handler handler) override;
    void cancel() override;
    // Completes a held write as written.
    void release();

    std::string contents;  // bytes at their offsets
    int writes = 0;
    int fail_write = -1;  // this write (counted from 0) fails
    boost::system::error_code failure;
    bool hold = false;  // writes wait for release() or cancel()
    bool holding() const { return static_cast<bool>(held_handler_); }

private:
    void complete(std::uint64_t offset, const char* data, std::size_t size, write_handler handler);

    boost::asio::io_context& io_;
    std::uint64_t held_offset_ = 0;
    const char* held_data_ = nullptr;
    std::size_t held_size_ = 0;
    write_handler held_handler_;
};

// The shared temporary folder, with its files named as these tests do.
class temp_folder : public test_support::temp_folder {
public:
    std::string path(const std::string& name) const { return *this / name; }
};

using test_support::read_file;
using test_support::write_file;

}  // namespace brennamor_test
