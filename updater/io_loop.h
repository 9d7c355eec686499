#pragma once
// Running the I/O loop with loop failures returned as error codes: Asio's public
// run() reports them only by throwing, which this program is built not to do.

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace brennamor_updater {

// Runs handlers until no work is left.
std::size_t run_io_loop(boost::asio::io_context& io, boost::system::error_code& ec);

// Runs exactly one handler, waiting for one if none is ready.
std::size_t run_one_handler(boost::asio::io_context& io, boost::system::error_code& ec);

}  // namespace brennamor_updater
