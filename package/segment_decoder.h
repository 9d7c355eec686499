#pragma once
// Decodes a contents stream that dictionary resets split into independent
// segments on several threads at once, and hands the consumer exactly the
// bytes, and the progress offsets, that decoding the stream in one pass would.

#include <cstdint>

#include "package/contents_decoder.h"

namespace brennamor::package {

struct segmented_decoding {
    enum kind_enum {
        not_segmented,  // nothing delivered: one segment, a header the walk refuses, or too little memory
        finished,       // the end mark was delivered, or the consumer stopped
        resume,         // a segment did not decode: every byte before resume_offset is delivered, and
                        // decoding in one pass from there reports what is wrong, as it would have
    };
    kind_enum kind = not_segmented;
    std::uint64_t resume_offset = 0;
};

// At most workers threads (and 4) decode segments of the stream in [start, end) of fd;
// the consumer is called on the calling thread.
segmented_decoding decode_segments(int fd, std::uint64_t start, std::uint64_t end, contents_consumer& consumer,
                                   unsigned workers);

}  // namespace brennamor::package
