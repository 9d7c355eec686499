#pragma once
// The ".bpk" package layout (integers little-endian):
//   0    4    magic "!bpk"
//   4    8    files header offset (absolute)
//   12   2    files header size after decompression
//   14   1    compressed: 0 stored, else LZMA2
//   15   256  signature over the decoded files header
//   271  ...  contents: every file's bytes in table order, one stream
//   files header offset .. end: the files header, one stream, < 64 KiB
// Files header: u32 count, count records {u64 size, u32 crc, u32 reserved},
// then count names, each ended by one zero byte that is also the header's last byte.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quelno/byte_cursor.h"

namespace brennamor::package {

inline constexpr std::uint32_t package_magic = 0x6B706221;  // "!bpk" read as a little-endian word
inline constexpr std::size_t fixed_header_size = 267;        // offsets 4 to 270
inline constexpr std::uint64_t data_start_offset = 271;
inline constexpr std::size_t signature_offset = 15;
inline constexpr std::size_t signature_size = 256;
inline constexpr std::size_t files_header_capacity = 65536;
inline constexpr std::size_t file_record_size = 16;
inline constexpr const char* install_script_name = "install_package.bsc";

inline std::uint64_t load_u64(const std::uint8_t* in) noexcept { return quelno::load_le<std::uint64_t>(in); }
inline std::uint32_t load_u32(const std::uint8_t* in) noexcept { return quelno::load_le<std::uint32_t>(in); }
inline void store_u64(std::uint8_t* out, std::uint64_t value) noexcept { quelno::store_le(out, value); }
inline void store_u32(std::uint8_t* out, std::uint32_t value) noexcept { quelno::store_le(out, value); }

// The fixed header after the magic, as read from offset 4.
struct fixed_header {
    std::uint64_t files_header_offset = 0;
    std::uint16_t files_header_size = 0;
    bool compressed = false;
    std::uint8_t signature[signature_size] = {};

    void parse(const std::uint8_t* bytes) noexcept {
        files_header_offset = load_u64(bytes);
        files_header_size = quelno::load_le<std::uint16_t>(bytes + 8);
        compressed = bytes[10] != 0;
        std::memcpy(signature, bytes + 11, signature_size);
    }
};

}  // namespace brennamor::package
