#pragma once
// Compresses the contents as independent LZMA2 segments, several at once, and
// writes them in order as one raw LZMA2 stream with one end mark. Every segment
// starts with a dictionary reset, so a reader can decode segments side by side;
// any LZMA2 decoder still reads the stream as one.

#include <lzma.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brennamor::package_tool {

class segmented_encoder {
public:
    // segment_size bytes of input a segment; jobs threads compress (at least 1).
    // Memory stays bounded: jobs + 1 segments in and out of work at a time.
    segmented_encoder(std::FILE* out, const lzma_options_lzma& options, std::size_t segment_size, unsigned jobs);
    ~segmented_encoder();
    segmented_encoder(const segmented_encoder&) = delete;
    segmented_encoder& operator=(const segmented_encoder&) = delete;

    bool put(const std::uint8_t* data, std::size_t size);
    // Compresses what is left, writes every segment and the end mark.
    bool finish();
    const std::string& error() const noexcept { return m_error; }

private:
    struct segment {
        enum state_enum { filling, queued, compressing, compressed, failed };
        std::vector<std::uint8_t> input;
        std::vector<std::uint8_t> output;
        state_enum state = filling;
        std::size_t number = 0;
    };

    void work();
    bool compress(lzma_stream& stream, segment& job);
    bool submit_current();
    // Writes the oldest segment in work once it is compressed.
    bool write_oldest();

    std::FILE* m_out;
    lzma_options_lzma m_options;
    std::size_t m_segment_size;
    std::vector<segment> m_segments;  // a ring: number % size
    std::size_t m_filling = 0;        // number of the segment being filled
    std::size_t m_oldest = 0;         // number of the oldest segment not yet written
    std::size_t m_next_job = 0;       // number of the next queued segment a worker takes
    std::mutex m_mutex;
    std::condition_variable m_workers_changed;
    std::condition_variable m_writer_changed;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
    std::string m_error;
};

}  // namespace brennamor::package_tool
