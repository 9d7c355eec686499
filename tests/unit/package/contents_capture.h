#pragma once
// Decodes the contents stream of a file the way the package reader does and
// records what its consumer sees: the bytes, the read offsets in order and how
// the stream ended. Two captures of the same stream must be equal however many
// threads decoded it.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "package/contents_decoder.h"

namespace brennamor::testing {

struct contents_capture final : package::contents_consumer {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> reads;
    package::contents_event::kind_enum ending = package::contents_event::output;  // output: none seen
    std::size_t events = 0;
    std::size_t stop_after = ~std::size_t{0};  // events to take before asking to stop

    bool on_contents_event(const package::contents_event& event) override {
        ++events;
        switch (event.kind) {
        case package::contents_event::input_read: reads.push_back(event.offset); break;
        case package::contents_event::output: bytes.insert(bytes.end(), event.data, event.data + event.size); break;
        default: ending = event.kind; break;
        }
        return events < stop_after;
    }

    bool operator==(const contents_capture& other) const {
        return bytes == other.bytes && reads == other.reads && ending == other.ending;
    }
};

// Decodes [start, end) of the file at path with the given number of workers.
inline package::decode_start capture_contents(const std::string& path, std::uint64_t start, std::uint64_t end,
                                              unsigned workers, contents_capture& into) {
    struct closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    const std::unique_ptr<std::FILE, closer> file(std::fopen(path.c_str(), "rb"));
    if (!file || ::fseeko(file.get(), static_cast<off_t>(start), SEEK_SET) != 0)
        return package::decode_start::no_memory;
    return package::decode_contents(file.get(), start, end, into, workers);
}

}  // namespace brennamor::testing
