#pragma once
// Decodes a package's LZMA2 contents stream and reports, in stream order,
// every read of the package and every decoded block. Decoding runs on a thread
// of its own, so that the consumer's work (checksums, the branch filter, the
// installer's writes) overlaps it; the consumer is called on the caller's
// thread, with exactly the events, in exactly the order, of decoding inline.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace brennamor::package {

inline constexpr std::size_t contents_block_size = 65536;

struct contents_event {
    enum kind_enum : std::uint8_t {
        input_read,    // offset: the package offset after the read
        input_failed,  // a read returned less than asked
        output,        // data, size: one decoded block
        stream_end,    // the end mark was decoded
        data_error,    // the stream is damaged or ends early
    };
    kind_enum kind = data_error;
    std::uint64_t offset = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

class contents_consumer {
public:
    // False stops decoding. Terminal events (input_failed, stream_end,
    // data_error) are the last the consumer sees.
    virtual bool on_contents_event(const contents_event& event) = 0;

protected:
    ~contents_consumer() = default;
};

enum class decode_start {
    one_pass,   // the stream decoded in one pass, as one solid stream
    segments,   // dictionary resets split it, and its segments decoded side by side
    no_memory,  // the dictionary or the buffers could not be reserved; nothing was read
};

// The threads to decode segments with: one a processor.
unsigned default_contents_workers() noexcept;

// Decodes from the file's current position (offset start) up to offset end.
// A stream that dictionary resets split into segments is decoded by up to
// workers threads (at most 4); the consumer sees the same bytes and read
// offsets either way. Fewer than 2 workers decode in one pass.
decode_start decode_contents(std::FILE* file, std::uint64_t start, std::uint64_t end, contents_consumer& consumer,
                             unsigned workers = default_contents_workers());

}  // namespace brennamor::package
