/*
 * Moves file writes onto a worker thread: write() copies small pieces into a queue and close()
 * queues a close, while run() takes jobs in order, does the I/O without holding the lock and wakes
 * any waiters. One mutex and one condition variable guard the queue, the queued byte count, the
 * busy flag, the stop flag and the first error. finish(), which the destructor also calls, lets
 * the worker empty the queue, joins it and reports the first failure.
 */
#include "background_writer.h"

namespace brennamor::package_tool {

// m_thread is the last member, so the mutex, queue and flags are constructed before run() starts
// on the new thread.
background_writer::background_writer() : m_thread([this] { run(); }) {}

background_writer::~background_writer() {
    std::string ignored;
    finish(ignored);
}

void background_writer::fail(const std::string& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error.empty())
        m_error = message;
}

void background_writer::push(job&& next, std::size_t size) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Blocks while adding size would pass queue_limit, for example with 15.5 MiB queued and a 1
    // MiB piece arriving. An empty queue always admits the piece, whatever its size.
    m_changed.wait(lock, [&] { return m_queued_bytes + size <= queue_limit || m_jobs.empty(); });
    m_queued_bytes += size;
    m_jobs.push_back(std::move(next));
    m_changed.notify_all();
}

void background_writer::wait_until_drained() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_busy covers the job that has been taken off the queue but is still being written.
    m_changed.wait(lock, [&] { return m_jobs.empty() && !m_busy; });
}

void background_writer::write(std::FILE* file, const void* data, std::size_t size) {
    if (size == 0)
        return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (size > copy_limit) {
        // Writes to one file stay in order: everything queued goes first.
        wait_until_drained();
        if (std::fwrite(bytes, 1, size, file) != size)
            fail("cannot write");
        return;
    }
    job next;
    next.file = file;
    next.bytes.assign(bytes, bytes + size);
    push(std::move(next), size);
}

void background_writer::close(std::FILE* file, const std::string& name) {
    job next;
    next.file = file;
    next.close = true;
    next.name = name;
    push(std::move(next), 0);
}

void background_writer::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
        // Stopping ends the loop only once the queue is empty, so every queued job is still
        // carried out.
        if (m_jobs.empty())
            return;
        job next = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();
        bool ok = true;
        if (next.close)
            ok = std::fclose(next.file) == 0;
        else
            ok = std::fwrite(next.bytes.data(), 1, next.bytes.size(), next.file) == next.bytes.size();
        lock.lock();
        if (!ok && m_error.empty())
            m_error = next.close ? "cannot finish writing " + next.name : "cannot write";
        m_queued_bytes -= next.bytes.size();
        m_busy = false;
        m_changed.notify_all();
    }
}

bool background_writer::finish(std::string& error) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
    error = m_error;
    return m_error.empty();
}

}  // namespace brennamor::package_tool
