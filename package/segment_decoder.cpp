#include "package/segment_decoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "package/allocated_buffer.h"
#include "package/lzma2_segments.h"
#include "package/lzma_raw.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/worker_thread.h"

namespace brennamor::package {

namespace {

// Beyond four threads the consumer (checksums, the branch filter, writing the
// files) is the limit, and each thread costs two segments of memory.
constexpr unsigned max_workers = 4;
// No more than one solid stream's dictionary: N dictionaries and N + 1 decoded
// segments, each at most the largest segment.
constexpr std::uint64_t memory_budget = std::uint64_t{512} << 20;
constexpr std::size_t input_piece = 256 * 1024;
constexpr std::uint32_t smallest_dictionary = 4096;
constexpr std::uint8_t end_mark = 0x00;

struct slot {
    enum state_enum { free, decoding, decoded, failed };
    allocated_buffer output;
    state_enum state = free;
};

// What the workers and the consumer share: which segment is next, which are
// done, and the stop flag that ends every worker promptly.
class segment_board {
public:
    segment_board(const std::vector<lzma2_segment>& all, std::vector<slot>& slots, int file)
        : segments(all), fd(file), m_slots(slots) {}

    // A worker's next segment, once its slot is free again; false: no more work.
    bool take(std::size_t& index) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_workers_changed.wait(lock, [&] {
            return m_stop || m_next == segments.size() || m_next < m_released + m_slots.size();
        });
        if (m_stop || m_next == segments.size())
            return false;
        index = m_next++;
        m_slots[index % m_slots.size()].state = slot::decoding;
        return true;
    }

    void done(std::size_t index, bool decoded) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots[index % m_slots.size()].state = decoded ? slot::decoded : slot::failed;
        m_consumer_changed.notify_one();
    }

    // The consumer's wait for segment index: a worker has it or will take it,
    // since its slot was released; true when it decoded.
    bool wait_for(std::size_t index) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const slot& wanted = m_slots[index % m_slots.size()];
        m_consumer_changed.wait(lock, [&] {
            return index < m_next && (wanted.state == slot::decoded || wanted.state == slot::failed);
        });
        return wanted.state == slot::decoded;
    }

    void release(std::size_t index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots[index % m_slots.size()].state = slot::free;
        m_released = index + 1;
        m_workers_changed.notify_all();
    }

    void stop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        stopping.store(true, std::memory_order_relaxed);
        m_workers_changed.notify_all();
    }

    std::uint8_t* output_of(std::size_t index) { return m_slots[index % m_slots.size()].output.data(); }

    const std::vector<lzma2_segment>& segments;
    const int fd;
    std::atomic<bool> stopping{false};  // read by workers between pieces, without the lock

private:
    std::mutex m_mutex;
    std::condition_variable m_workers_changed;
    std::condition_variable m_consumer_changed;
    std::vector<slot>& m_slots;
    std::size_t m_next = 0;
    std::size_t m_released = 0;
    bool m_stop = false;
};

// Decodes one segment whole into out, which holds exactly its unpacked size.
// A segment other than the last gets the end mark it lacks, so that the
// decoder's verdict covers all of it.
bool decode_segment(segment_board& board, std::size_t index, lzma2_decoder& decoder, std::uint8_t* input) {
    const lzma2_segment& segment = board.segments[index];
    const auto dictionary = static_cast<std::uint32_t>(std::max<std::uint64_t>(segment.unpacked, smallest_dictionary));
    if (!decoder.start_with_size(dictionary))
        return false;
    lzma_stream& stream = decoder.stream();
    stream.next_in = nullptr;
    stream.avail_in = 0;
    stream.next_out = board.output_of(index);
    stream.avail_out = static_cast<std::size_t>(segment.unpacked);
    std::uint64_t offset = segment.begin;
    bool end_mark_given = index + 1 == board.segments.size();
    for (;;) {
        if (board.stopping.load(std::memory_order_relaxed))
            return false;
        if (stream.avail_in == 0) {
            if (offset < segment.end) {
                const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(input_piece, segment.end - offset));
                if (!quelno::platform::read_fully_at(board.fd, input, count, offset))
                    return false;
                offset += count;
                stream.next_in = input;
                stream.avail_in = count;
            } else if (!end_mark_given) {
                input[0] = end_mark;
                stream.next_in = input;
                stream.avail_in = 1;
                end_mark_given = true;
            }
        }
        const std::size_t in_before = stream.avail_in;
        const std::size_t out_before = stream.avail_out;
        const lzma_ret result = decoder.step(offset == segment.end && end_mark_given);
        if (result == LZMA_STREAM_END)
            return stream.avail_out == 0 && stream.avail_in == 0 && offset == segment.end;
        if (result != LZMA_OK || (stream.avail_in == in_before && stream.avail_out == out_before))
            return false;
    }
}

void run_worker(void* context) {
    auto& board = *static_cast<segment_board*>(context);
    lzma2_decoder decoder;
    allocated_buffer input;
    const bool ready = input.allocate(input_piece);
    std::size_t index = 0;
    while (board.take(index))
        board.done(index, ready && decode_segment(board, index, decoder, input.data()));
}

// The offsets one pass reads up to: 64 KiB steps from the start. Each is
// reported once the consumer reaches packed bytes from that read, the way
// decoding in one pass reports a read before the bytes it yields.
class read_steps {
public:
    read_steps(std::uint64_t start, std::uint64_t end) : m_read_start(start), m_end(end) {}

    bool report_up_to(std::uint64_t packed_offset, contents_consumer& consumer) {
        while (m_read_start < packed_offset && m_read_start < m_end) {
            const std::uint64_t read_end = std::min<std::uint64_t>(m_end, m_read_start + contents_block_size);
            m_read_start = read_end;
            if (!consumer.on_contents_event({contents_event::input_read, read_end, nullptr, 0}))
                return false;
        }
        return true;
    }
    std::uint64_t reported() const noexcept { return m_read_start; }

private:
    std::uint64_t m_read_start;
    std::uint64_t m_end;
};

// Hands one decoded segment on in 64 KiB blocks, with the read offsets spread
// over it in proportion.
bool deliver(const lzma2_segment& segment, const std::uint8_t* data, read_steps& reads, contents_consumer& consumer) {
    const std::uint64_t packed = segment.end - segment.begin;
    const std::uint64_t blocks = (segment.unpacked + contents_block_size - 1) / contents_block_size;
    for (std::uint64_t block = 0; block < blocks; ++block) {
        const std::uint64_t reached = segment.begin + packed * (block + 1) / blocks;
        if (!reads.report_up_to(reached, consumer))
            return false;
        const std::uint64_t at = block * contents_block_size;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(contents_block_size, segment.unpacked - at));
        if (!consumer.on_contents_event({contents_event::output, reads.reported(), data + at, size}))
            return false;
    }
    return true;
}

// Ends every worker on every way out of the decoding: done, stopped or failed.
class worker_crew {
public:
    worker_crew(segment_board& board, unsigned count) : m_board(board), m_threads(count) {
        for (auto& thread : m_threads)
            m_started += thread.start(run_worker, &board) ? 1 : 0;
    }
    ~worker_crew() {
        m_board.stop();
        for (auto& thread : m_threads)
            thread.join();
    }
    worker_crew(const worker_crew&) = delete;
    worker_crew& operator=(const worker_crew&) = delete;
    unsigned started() const noexcept { return m_started; }

private:
    segment_board& m_board;
    std::vector<quelno::platform::worker_thread> m_threads;
    unsigned m_started = 0;
};

}  // namespace

segmented_decoding decode_segments(int fd, std::uint64_t start, std::uint64_t end, contents_consumer& consumer,
                                   unsigned workers) {
    workers = std::min(workers, max_workers);
    if (workers < 2)
        return {};
    std::vector<lzma2_segment> segments;
    lzma2_segment_limits limits;
    limits.max_unpacked = memory_budget / 5;  // the most two workers may each decode
    const auto read_at = [fd](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        return quelno::platform::read_fully_at(fd, out, size, offset);
    };
    if (find_lzma2_segments(read_at, start, end, limits, segments) != segment_walk::found || segments.size() < 2)
        return {};
    std::uint64_t largest = 0;
    for (const auto& segment : segments)
        largest = std::max(largest, segment.unpacked);
    while (workers >= 2 && (2 * workers + 1) * largest > memory_budget)
        --workers;

    std::vector<slot> slots(workers + 1);
    for (auto& place : slots)
        if (!place.output.allocate(largest))
            return {};  // one pass may still find the memory it needs
    segment_board board(segments, slots, fd);
    worker_crew crew(board, workers);
    if (crew.started() == 0)
        return {};

    read_steps reads(start, end);
    for (std::size_t index = 0; index < segments.size(); ++index) {
        if (!board.wait_for(index))
            return {segmented_decoding::resume, segments[index].begin};
        if (!deliver(segments[index], board.output_of(index), reads, consumer))
            return {segmented_decoding::finished, 0};
        board.release(index);
    }
    if (reads.report_up_to(segments.back().end, consumer))
        consumer.on_contents_event({contents_event::stream_end, reads.reported(), nullptr, 0});
    return {segmented_decoding::finished, 0};
}

}  // namespace brennamor::package
