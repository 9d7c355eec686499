#pragma once
// Writes files on a thread of its own, so that decoding never waits for the
// file system. Small pieces are copied into a bounded queue; a large piece
// (a whole filtered executable) is written after the queue drains, without a
// second copy. Failures are remembered and reported by finish().

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brennamor::package_tool {

class background_writer {
public:
    background_writer();
    ~background_writer();
    background_writer(const background_writer&) = delete;
    background_writer& operator=(const background_writer&) = delete;

    // Takes ownership of file; name is for the error report.
    void write(std::FILE* file, const void* data, std::size_t size);
    void close(std::FILE* file, const std::string& name);

    // Waits for everything queued; false (with the first failure in error) when something was not written.
    bool finish(std::string& error);

private:
    struct job {
        std::FILE* file = nullptr;
        std::vector<std::uint8_t> bytes;
        bool close = false;
        std::string name;
    };

    void run();
    void push(job&& next, std::size_t size);
    void wait_until_drained();
    void fail(const std::string& message);

    static constexpr std::size_t queue_limit = 16u << 20;
    static constexpr std::size_t copy_limit = 1u << 20;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<job> m_jobs;
    std::size_t m_queued_bytes = 0;
    bool m_busy = false;
    bool m_stopping = false;
    std::string m_error;
    std::thread m_thread;
};

}  // namespace brennamor::package_tool
