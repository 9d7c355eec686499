#include "updater/io_loop.h"

#include <boost/asio/detail/scheduler.hpp>

namespace brennamor_updater {

namespace {
// The io_context's own implementation object, registered as a service of it.
boost::asio::detail::scheduler& scheduler_of(boost::asio::io_context& io) {
    return boost::asio::use_service<boost::asio::detail::scheduler>(io);
}
}  // namespace

std::size_t run_io_loop(boost::asio::io_context& io, boost::system::error_code& ec) {
    return scheduler_of(io).run(ec);
}

std::size_t run_one_handler(boost::asio::io_context& io, boost::system::error_code& ec) {
    return scheduler_of(io).run_one(ec);
}

}  // namespace brennamor_updater
