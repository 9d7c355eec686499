/*
 * Builds package bytes in memory, laid out as a fixed header, then the contents stream, then the
 * files header. files_header_of writes a u32 file count, one record per file holding a u64 size
 * and the u32 checksum of that file's stored bytes, then every name zero-terminated. It calls
 * contents_of, so each checksum covers the bytes after the branch filter. parts_of optionally runs
 * both parts through lzma2_raw while keeping the uncompressed header size, and assemble writes the
 * fixed fields in front of them.
 */
#include "package_builder.h"

#include <lzma.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "package/bcj_x86.h"
#include "package/crc.h"
#include "package/lzma_raw.h"
#include "package/package_format.h"

namespace brennamor::testing {

using namespace brennamor::package;

std::vector<std::uint8_t> files_header_of(const std::vector<test_file>& files) {
    // Records are written at a 16-byte stride, the size at +0 and the checksum at +8; the names
    // follow after all records.
    std::vector<std::uint8_t> header(4 + file_record_size * files.size());
    store_u32(header.data(), static_cast<std::uint32_t>(files.size()));
    const std::vector<std::uint8_t> contents = contents_of(files);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::size_t size = files[i].bytes.size();
        store_u64(header.data() + 4 + 16 * i, size);
        // offset walks the concatenated contents, so each checksum is over the bytes as stored,
        // filtered for names the branch filter takes.
        store_u32(header.data() + 4 + 16 * i + 8, package_crc(contents.data() + offset, size));
        offset += size;
    }
    for (const auto& file : files) {
        header.insert(header.end(), file.name.begin(), file.name.end());
        header.push_back(0);
    }
    return header;
}

std::vector<std::uint8_t> contents_of(const std::vector<test_file>& files) {
    std::vector<std::uint8_t> contents;
    for (const auto& file : files) {
        std::vector<std::uint8_t> bytes = file.bytes;
        if (is_bcj_filtered_name(file.name.c_str()))
            bcj_x86_encode(bytes.data(), bytes.size());
        contents.insert(contents.end(), bytes.begin(), bytes.end());
    }
    return contents;
}

std::vector<std::uint8_t> lzma2_raw(const std::vector<std::uint8_t>& bytes, std::uint32_t dictionary_size) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 1);
    options.dict_size = dictionary_size;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Room for the input plus half of it plus 4096 bytes; for 1000 input bytes that is 5596. A
    // failing encode is recorded by EXPECT_EQ, but the function still returns whatever was
    // written.
    std::vector<std::uint8_t> out(bytes.size() + bytes.size() / 2 + 4096);
    std::size_t written = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, bytes.data(), bytes.size(), out.data(), &written, out.size()),
              LZMA_OK);
    out.resize(written);
    return out;
}

std::vector<std::uint8_t> lzma2_segmented(const std::vector<std::uint8_t>& bytes, std::size_t segment_size) {
    std::vector<std::uint8_t> stream;
    // An empty input skips the loop and yields only the closing zero byte.
    for (std::size_t at = 0; at < bytes.size(); at += segment_size) {
        const auto piece_end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + segment_size));
        std::vector<std::uint8_t> piece =
            lzma2_raw(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at), piece_end), 1 << 20);
        piece.pop_back();  // the end mark
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    // One zero byte ends the whole stream in place of the dropped marks.
    stream.push_back(0);
    return stream;
}

package_parts parts_of(const std::vector<test_file>& files, bool compressed) {
    package_parts parts;
    parts.compressed = compressed;
    const std::vector<std::uint8_t> header = files_header_of(files);
    // The size field keeps the decoded header length, taken before any compression.
    parts.header_size = static_cast<std::uint16_t>(header.size());
    parts.contents = compressed ? lzma2_raw(contents_of(files), 1 << 20) : contents_of(files);
    // The header is compressed with a 64 KiB dictionary, the contents with 1 MiB.
    parts.header = compressed ? lzma2_raw(header, 1 << 16) : header;
    return parts;
}

std::vector<std::uint8_t> assemble(const package_parts& parts) {
    std::vector<std::uint8_t> bytes(data_start_offset, 0);
    store_u32(bytes.data(), package_magic);
    // Bytes 4 to 11 give where the files header starts: just past the contents, which begin at
    // data_start_offset.
    store_u64(bytes.data() + 4, data_start_offset + parts.contents.size());
    // The 16-bit header size goes low byte first into bytes 12 and 13; byte 14 flags compression,
    // and every other byte up to data_start_offset stays zero.
    bytes[12] = static_cast<std::uint8_t>(parts.header_size);
    bytes[13] = static_cast<std::uint8_t>(parts.header_size >> 8);
    bytes[14] = parts.compressed ? 1 : 0;
    bytes.insert(bytes.end(), parts.contents.begin(), parts.contents.end());
    bytes.insert(bytes.end(), parts.header.begin(), parts.header.end());
    return bytes;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // A xorshift generator with shifts 13, 17 and 5; each byte is the low 8 bits of the state
    // after one step, so the same size and seed always give the same bytes.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

std::vector<std::uint8_t> x86_like(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes = pattern(size, seed);
    // The step is computed after the opcode is written, so it is 3 + 0xE8 % 11 = 4 after E8 and 3
    // + 0xE9 % 11 = 5 after E9; i + 5 <= size keeps the opcode and its four following bytes in
    // range.
    for (std::size_t i = 0; i + 5 <= size; i += 3 + bytes[i] % 11) {
        bytes[i] = (bytes[i] & 1) != 0 ? 0xE8 : 0xE9;
        bytes[i + 4] = (bytes[i + 1] & 1) != 0 ? 0x00 : 0xFF;
    }
    return bytes;
}

}  // namespace brennamor::testing
