// The writer's thread and its one-write-at-a-time bookkeeping; the positioned
// write, open, size and close are the backend's.

#include "quelno/platform/async_file.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace quelno::platform {

namespace {

// A write is split so that a cancel takes effect within one piece.
constexpr std::size_t write_piece = 256 * 1024;

// The largest file offset both systems take (off_t and LARGE_INTEGER are signed 64-bit).
constexpr std::uint64_t largest_offset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

async_file::async_file(boost::asio::io_context& io) : io_(io) {}

async_file::~async_file() {
    close();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void async_file::close() noexcept {
    if (fd_ < 0)
        return;
    cancel();
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !busy_ && !queued_; });
    }
    close_descriptor();
    fd_ = -1;
}

void async_file::async_write_at(std::uint64_t offset, const char* data, std::size_t size, write_handler handler) {
    {
        std::lock_guard lock(mutex_);
        if (outstanding_->load()) {
            // One write at a time, until its completion has run: a second one is
            // refused, not queued, even when the first is already on disk.
            boost::asio::post(io_, [handler = std::move(handler)] { handler(boost::asio::error::in_progress, 0); });
            return;
        }
        if (!worker_.running() &&
            !worker_.start([](void* self) { static_cast<async_file*>(self)->run_worker(); }, this)) {
            // Without a thread the write cannot run beside the loop; it fails there instead.
            boost::asio::post(io_, [handler = std::move(handler)] { handler(boost::asio::error::no_memory, 0); });
            return;
        }
        queued_.emplace(job{next_id_++, offset, data, size, std::move(handler), boost::asio::make_work_guard(io_)});
        outstanding_->store(true);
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
    if (current.offset > largest_offset - current.size) {
        error = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        return;
    }
    while (written < current.size) {
        if (canceled(current)) {
            error = boost::asio::error::operation_aborted;
            return;
        }
        const std::size_t piece = std::min(write_piece, current.size - written);
        const std::size_t taken = write_some_at(current.offset + written, current.data + written, piece, error);
        if (error)
            return;
        written += taken;
    }
    error.clear();
}

void async_file::run_worker() {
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
        boost::asio::post(io_, [handler = std::move(current.handler), outstanding = outstanding_, error, written] {
            // Cleared first: the completion may start the next write.
            outstanding->store(false);
            handler(error, written);
        });
        // Released only after the completion is queued, so the loop cannot run dry in between.
        current.work.reset();
    }
}

}  // namespace quelno::platform
