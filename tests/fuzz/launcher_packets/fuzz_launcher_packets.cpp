// Whatever an updater (or something in its place) writes to a launcher: the
// bytes arrive in pieces of sizes the input chooses, go through the
// launcher's packet reader and decoder, and nothing may crash, grow without
// bound or come out other than whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/packet_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte cuts the rest into pieces of 1 to 256 bytes.
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    launcher::packet_reader reader;
    std::vector<std::uint8_t> body;
    std::size_t taken = 0;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = size - at < piece ? size - at : piece;
        reader.feed(data + at, n);
        for (;;) {
            const launcher::packet_reader::result r = reader.next(body);
            if (r == launcher::packet_reader::result::too_long)
                return 0;  // the launcher closes the pipe here
            if (r == launcher::packet_reader::result::incomplete)
                break;
            if (body.size() > launcher::packet_reader::max_body)
                std::abort();
            taken += 2 + body.size();
            if (const auto event = launcher::decode(body.data(), body.size()); event && event->id != body[0])
                std::abort();
        }
        // What is held is one unfinished packet at most.
        if (reader.held() > 2 + launcher::packet_reader::max_body || reader.ready())
            std::abort();
    }
    if (taken + reader.held() != size - 1)
        std::abort();
    return 0;
}
