#pragma once
// Builds package bytes in memory for reader tests, with every part open to
// damage: the files header, the contents stream, the fixed header fields.

#include <cstdint>
#include <string>
#include <vector>

namespace brennamor::testing {

struct test_file {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> files_header_of(const std::vector<test_file>& files);
// The contents as stored: files in order, ".exe"/".dll" files through the branch filter.
std::vector<std::uint8_t> contents_of(const std::vector<test_file>& files);
std::vector<std::uint8_t> lzma2_raw(const std::vector<std::uint8_t>& bytes, std::uint32_t dictionary_size);
// One raw stream of independently compressed pieces of segment_size bytes:
// each piece's end mark dropped but the last one's.
std::vector<std::uint8_t> lzma2_segmented(const std::vector<std::uint8_t>& bytes, std::size_t segment_size);

struct package_parts {
    std::vector<std::uint8_t> contents;  // the stream as it goes into the file
    std::vector<std::uint8_t> header;    // the packed files header
    std::uint16_t header_size = 0;       // the decoded size field
    bool compressed = false;
};

package_parts parts_of(const std::vector<test_file>& files, bool compressed);
std::vector<std::uint8_t> assemble(const package_parts& parts);
inline std::vector<std::uint8_t> package_of(const std::vector<test_file>& files, bool compressed) {
    return assemble(parts_of(files, compressed));
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed);
// Bytes that look like x86 code to the branch filter: many E8/E9 with 00/FF high bytes.
std::vector<std::uint8_t> x86_like(std::size_t size, std::uint32_t seed);

}  // namespace brennamor::testing
