#pragma once
// One of the two buffers that alternate between the socket and the disk in a
// file download: while the socket fills one, the other is written.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quelno::network_core {

enum class transfer_buffer_state : std::uint8_t {
    free = 0,
    filled = 1,   // waiting to be written
    reading = 2,  // the socket reads into it
    writing = 3,  // being written to the file
};

struct transfer_buffer {
    static constexpr std::size_t capacity = 1048576;
    // A buffer goes to the disk once it holds more than this, so that the socket
    // always has a large free area to read into.
    static constexpr std::size_t handoff_size = 524288;

    transfer_buffer_state state = transfer_buffer_state::free;
    std::array<char, capacity> data;
    std::uint32_t size = 0;
};

}  // namespace quelno::network_core
