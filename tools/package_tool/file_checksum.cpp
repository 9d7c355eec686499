/*
 * Reads the file in 1 MiB chunks, feeding each chunk into the package's CRC accumulator and adding
 * its length to size, so both values come from one pass.
 */
#include "file_checksum.h"

#include <fstream>
#include <vector>

#include "package/crc.h"
#include "quelno/utf8_path.h"

namespace brennamor::package_tool {

bool file_size_and_crc(const std::string& path, std::uint64_t& size, std::uint32_t& crc) {
    std::ifstream in(quelno::utf8_path(path), std::ios::binary);
    if (!in)
        return false;
    package::crc_accumulator accumulator;
    std::vector<char> chunk(1u << 20);
    size = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        accumulator.update(chunk.data(), got);
        size += got;
    }
    crc = accumulator.value();
    // The last, short read sets eof and fail together; bad marks a read error.
    return in.eof() && !in.bad();
}

}  // namespace brennamor::package_tool
