/*
 * Splits the input into fixed-size segments held in a ring of jobs + 1 slots. put fills the
 * current slot and queues it when full. Worker threads take queued slots in number order, compress
 * each with a fresh raw LZMA2 encoder, and mark it compressed or failed. The caller's thread
 * writes slots in number order, waiting for the oldest before its slot is reused; finish then
 * flushes the partial slot, every remaining segment and one end byte. Slot states and the counters
 * are changed under m_mutex.
 */
#include "segmented_encoder.h"

#include <algorithm>

namespace brennamor::package_tool {

namespace {

// The LZMA2 end-of-stream control byte.
constexpr std::uint8_t end_mark = 0x00;
constexpr std::size_t output_step = 1 << 20;

}  // namespace

segmented_encoder::segmented_encoder(std::FILE* out, const lzma_options_lzma& options, std::size_t segment_size,
                                     unsigned jobs)
    : m_out(out), m_options(options), m_segment_size(segment_size), m_segments(std::max(jobs, 1u) + 1) {
    // A dictionary larger than a segment would only cost memory: no match reaches back past a reset.
    m_options.dict_size = static_cast<std::uint32_t>(
        std::max<std::size_t>(LZMA_DICT_SIZE_MIN, std::min<std::size_t>(m_options.dict_size, segment_size)));
    for (unsigned i = 0; i < std::max(jobs, 1u); ++i)
        m_workers.emplace_back([this] { work(); });
}

segmented_encoder::~segmented_encoder() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so a worker between its check and its wait cannot miss it; workers
        // then leave without taking queued segments, so the output is complete only after finish.
        m_stop = true;
    }
    m_workers_changed.notify_all();
    for (auto& worker : m_workers)
        worker.join();
}

bool segmented_encoder::put(const std::uint8_t* data, std::size_t size) {
    while (size != 0) {
        segment& current = m_segments[m_filling % m_segments.size()];
        if (current.input.capacity() < m_segment_size)
            current.input.reserve(m_segment_size);
        const std::size_t room = m_segment_size - current.input.size();
        const std::size_t taken = std::min(room, size);
        current.input.insert(current.input.end(), data, data + taken);
        data += taken;
        size -= taken;
        if (current.input.size() == m_segment_size && !submit_current())
            return false;
    }
    return true;
}

// Queues the filled segment and makes the next one in the ring ready to fill,
// writing out the segment that held its place first.
bool segmented_encoder::submit_current() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        segment& current = m_segments[m_filling % m_segments.size()];
        current.number = m_filling;
        current.state = segment::queued;
        ++m_filling;
    }
    m_workers_changed.notify_one();
    // Every slot now holds an unwritten segment, and the next number maps onto the oldest's slot.
    // With jobs = 2 (3 slots), submitting #2 makes m_filling 3 while #0 is unwritten, so #0 is
    // written before slot 0 takes #3.
    if (m_filling - m_oldest == m_segments.size() && !write_oldest())
        return false;
    segment& next = m_segments[m_filling % m_segments.size()];
    // This slot was either just written or never used, so no worker holds it; clear keeps the
    // capacity reserved in put.
    next.input.clear();
    next.state = segment::filling;
    return true;
}

bool segmented_encoder::write_oldest() {
    segment& oldest = m_segments[m_oldest % m_segments.size()];
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_writer_changed.wait(lock, [&] {
            return oldest.state == segment::compressed || oldest.state == segment::failed;
        });
    }
    if (oldest.state == segment::failed) {
        m_error = "cannot compress the contents (not enough memory for this preset?)";
        return false;
    }
    if (std::fwrite(oldest.output.data(), 1, oldest.output.size(), m_out) != oldest.output.size()) {
        m_error = "cannot write the package";
        return false;
    }
    ++m_oldest;
    return true;
}

bool segmented_encoder::finish() {
    // An empty current slot, as after input that is a whole multiple of the segment size, is not
    // submitted.
    if (!m_segments[m_filling % m_segments.size()].input.empty() && !submit_current())
        return false;
    while (m_oldest < m_filling)
        if (!write_oldest())
            return false;
    if (std::fputc(end_mark, m_out) == EOF) {
        m_error = "cannot write the package";
        return false;
    }
    return true;
}

void segmented_encoder::work() {
    lzma_stream stream = LZMA_STREAM_INIT;
    for (;;) {
        segment* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_workers_changed.wait(lock, [&] {
                // m_next_job < m_filling means there is a queued segment that no worker has taken
                // yet.
                return m_stop || m_next_job < m_filling;
            });
            if (m_stop)
                break;
            job = &m_segments[m_next_job % m_segments.size()];
            ++m_next_job;
            job->state = segment::compressing;
        }
        // Runs outside the lock, so other workers and the writer go on while this segment
        // compresses.
        const bool compressed = compress(stream, *job);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            job->state = compressed ? segment::compressed : segment::failed;
        }
        // Only write_oldest waits on m_writer_changed, from the caller's thread.
        m_writer_changed.notify_one();
    }
    lzma_end(&stream);
}

// A fresh encoder for every segment: its first chunk resets the dictionary and
// sets new properties. Its end mark is dropped; the stream gets one at the end.
bool segmented_encoder::compress(lzma_stream& stream, segment& job) {
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &m_options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK)
        return false;
    // Room for incompressible input plus a margin: 8 MiB in gets 8.5 MiB + 1 MiB, and once that
    // fills it grows by 1 MiB at a time.
    job.output.resize(job.input.size() + job.input.size() / 16 + output_step);
    stream.next_in = job.input.data();
    stream.avail_in = job.input.size();
    stream.next_out = job.output.data();
    stream.avail_out = job.output.size();
    for (;;) {
        const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
        if (result == LZMA_STREAM_END)
            break;
        if (result != LZMA_OK)
            return false;
        if (stream.avail_out == 0) {
            const std::size_t written = job.output.size();
            job.output.resize(written + output_step);
            stream.next_out = job.output.data() + written;
            stream.avail_out = output_step;
        }
    }
    // Trims the room the encoder left unused.
    job.output.resize(job.output.size() - stream.avail_out);
    // A raw LZMA2 stream finished with LZMA_FINISH ends in that byte; without it the segment
    // counts as failed.
    if (job.output.empty() || job.output.back() != end_mark)
        return false;
    job.output.pop_back();
    return true;
}

}  // namespace brennamor::package_tool
