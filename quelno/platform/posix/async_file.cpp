#include "quelno/platform/async_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "quelno/platform/signal_stack.h"

namespace quelno::platform {

namespace {

// A write is split so that a cancel takes effect within one piece.
constexpr std::size_t write_piece = 256 * 1024;

boost::system::error_code last_error() noexcept {
    return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace

async_file::async_file(boost::asio::io_context& io) : io_(io) {}

async_file::~async_file() {
    close();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

bool async_file::open(const std::string& path, boost::system::error_code& error) {
    close();
    // A link in the downloads folder could point anywhere: it is refused (ELOOP),
    // not followed. O_NONBLOCK keeps a FIFO put there from holding the open
    // (it fails at once without a reader); on a file it changes nothing.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd_ < 0) {
        error = last_error();
        return false;
    }

    error.clear();
    return true;
}

void async_file::close() noexcept {
    if (fd_ < 0)
        return;
    cancel();
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !busy_ && !queued_; });
    }
    ::close(fd_);
    fd_ = -1;
}

std::uint64_t async_file::size(boost::system::error_code& error) const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        error = last_error();
        return 0;
    }
    error.clear();
    return static_cast<std::uint64_t>(info.st_size);
}

bool async_file::set_size(std::uint64_t size, boost::system::error_code& error) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        error = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        return false;
    }
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        error = last_error();
        return false;
    }
    error.clear();
    return true;
}

void async_file::async_write_at(std::uint64_t offset, const char* data, std::size_t size, write_handler handler) {
    {
        std::lock_guard lock(mutex_);
        if (queued_ || busy_) {
            // One write at a time is the contract; a second one is refused, not queued.
            boost::asio::post(io_, [handler = std::move(handler)] { handler(boost::asio::error::in_progress, 0); });
            return;
        }
        queued_.emplace(job{next_id_++, offset, data, size, std::move(handler), boost::asio::make_work_guard(io_)});
        if (!worker_.joinable())
            worker_ = std::thread([this] { run_worker(); });
    }
    wake_.notify_all();
}

void async_file::cancel() {
    std::lock_guard lock(mutex_);
    canceled_below_ = next_id_;
}

bool async_file::canceled(const job& current) const {
    std::lock_guard lock(mutex_);
    return current.id < canceled_below_;
}

void async_file::write_all(const job& current, boost::system::error_code& error, std::size_t& written) const {
    written = 0;
    if (fd_ < 0) {
        error = boost::asio::error::bad_descriptor;
        return;
    }
    if (current.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - current.size) {
        error = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        return;
    }
    while (written < current.size) {
        if (canceled(current)) {
            error = boost::asio::error::operation_aborted;
            return;
        }
        const std::size_t piece = std::min(write_piece, current.size - written);
        const ssize_t result = ::pwrite(fd_, current.data + written, piece,
                                        static_cast<off_t>(current.offset + written));
        if (result < 0) {
            if (errno == EINTR)
                continue;
            error = last_error();
            return;
        }
        if (result == 0) {
            // A regular file never takes nothing; treat it as the device refusing.
            error = boost::system::errc::make_error_code(boost::system::errc::io_error);
            return;
        }
        written += static_cast<std::size_t>(result);
    }
    error.clear();
}

void async_file::run_worker() {
    // A crash while writing is reported from this thread's own signal stack.
    const alternate_signal_stack signal_stack;
    for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || queued_; });
        if (!queued_)
            return;
        job current = std::move(*queued_);
        queued_.reset();
        busy_ = true;
        lock.unlock();

        boost::system::error_code error;
        std::size_t written = 0;
        write_all(current, error, written);
        // Free for the next write before the completion can run and start one.
        lock.lock();
        busy_ = false;
        lock.unlock();
        idle_.notify_all();
        boost::asio::post(io_, [handler = std::move(current.handler), error, written] { handler(error, written); });
        // Released only after the completion is queued, so the loop cannot run dry in between.
        current.work.reset();
    }
}

}  // namespace quelno::platform
