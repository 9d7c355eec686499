#pragma once
// The target file of a download. Disk writes run beside the I/O loop so that the
// socket keeps reading while a buffer goes to disk; every completion comes back
// on the loop, like the socket's.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "quelno/platform/worker_thread.h"

namespace quelno::platform {

// What a download needs of its file: one positioned write at a time and a way to
// stop it. The handler runs exactly once, on the I/O loop, never inside the call
// that started the write; data must stay untouched until then.
class async_write_target {
public:
    using write_handler = std::function<void(const boost::system::error_code&, std::size_t)>;

    virtual ~async_write_target() = default;
    virtual void async_write_at(std::uint64_t offset, const char* data, std::size_t size,
                                write_handler handler) = 0;
    // The outstanding write ends early with operation_aborted and the count written so far.
    virtual void cancel() = 0;
};

class async_file final : public async_write_target {
public:
    explicit async_file(boost::asio::io_context& io);
    ~async_file() override;
    async_file(const async_file&) = delete;
    async_file& operator=(const async_file&) = delete;

    // Opens for writing, creating the file when missing and keeping its contents.
    // A symbolic link (on Windows any reparse point) is refused, never followed:
    // ELOOP, or ERROR_CANT_RESOLVE_FILENAME on Windows.
    bool open(const std::string& path, boost::system::error_code& error);
    // Waits for an outstanding write to return (it completes aborted), then closes.
    void close() noexcept;
    bool is_open() const noexcept { return fd_ >= 0; }

    std::uint64_t size(boost::system::error_code& error) const;
    bool set_size(std::uint64_t size, boost::system::error_code& error);

    void async_write_at(std::uint64_t offset, const char* data, std::size_t size,
                        write_handler handler) override;
    void cancel() override;

private:
    struct job {
        std::uint64_t id = 0;
        std::uint64_t offset = 0;
        const char* data = nullptr;
        std::size_t size = 0;
        write_handler handler;
        // Keeps the loop running until the completion is queued on it.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    };

    void run_worker();
    void write_all(const job& current, boost::system::error_code& error, std::size_t& written) const;
    bool canceled(const job& current) const;

    // The system's part, in the platform's backend: one positioned write of
    // at most size bytes, returning the count taken (more than 0) or setting
    // error; and the descriptor's release.
    std::size_t write_some_at(std::uint64_t offset, const char* data, std::size_t size,
                              boost::system::error_code& error) const;
    void close_descriptor() noexcept;

    boost::asio::io_context& io_;
    int fd_ = -1;  // a CRT descriptor on Windows

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<job> queued_;
    bool busy_ = false;
    // A write was taken and its completion has not run on the loop yet. Shared
    // with the posted completion, which may run after this object is gone.
    std::shared_ptr<std::atomic<bool>> outstanding_ = std::make_shared<std::atomic<bool>>(false);
    bool stopping_ = false;
    std::uint64_t next_id_ = 0;
    std::uint64_t canceled_below_ = 0;  // jobs with a smaller id were canceled
    worker_thread worker_;
};

}  // namespace quelno::platform
