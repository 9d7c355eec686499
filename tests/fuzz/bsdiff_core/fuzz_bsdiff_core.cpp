// The bsdiff core on arbitrary bodies. Input: 2 bytes of old length, 2 bytes
// of new length, then the body. Old and new are buffers of exactly their
// lengths, so any access outside them shows.

#include <cstdint>
#include <vector>

#include "package/bsdiff_core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    const std::size_t old_size = (data[0] | data[1] << 8) % 4096;
    const std::size_t new_size = static_cast<std::size_t>(data[2] | data[3] << 8);
    std::vector<std::uint8_t> old_data(old_size);
    for (std::size_t i = 0; i < old_size; ++i)
        old_data[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> body(data + 4, data + size);
    std::vector<std::uint8_t> out(new_size);
    const int result = brennamor::package::apply_bsdiff(old_data.data(), old_size, body.data(), body.size(),
                                                         out.data(), new_size);
    if (result == brennamor::package::bsdiff_ok && new_size > brennamor::package::bsdiff_output_limit(body.size()))
        __builtin_trap();  // more output than the body can hold
    return 0;
}
