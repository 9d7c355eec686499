#pragma once
// The strong-signature block. The signature over the files header covers the
// files' sizes and CRC-32s only, and CRC-32 can be forged with four chosen
// bytes; the block closes that hole with a SHA-256 over the whole package and
// names the release, so that an old package cannot pass for an update.
//
// The block ends exactly at the files header offset, inside the area a reader
// of the plain format skips: a stored package's bytes after its last file are
// ignored, and a compressed one's decoder stops at its stream's end mark.
// Layout (integers little-endian), strong_block_size bytes:
//   0    8    magic "BPKSTRNG"
//   8    4    block version (1)
//   12   32   release version text, zero-padded (31 characters at most)
//   44   8    date, seconds since 1970 UTC
//   52   32   SHA-256 of every byte of the package except this block
//   84   256  RSA PKCS #1 v1.5 signature over SHA-256 of bytes 0 to 83, by the
//             publisher's key, least significant byte first (as the other one)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "package/package_format.h"
#include "package/package_reader.h"

namespace brennamor::package {

inline constexpr std::size_t strong_block_size = 340;
inline constexpr std::size_t strong_signed_size = 84;  // the bytes the block's signature covers
inline constexpr std::size_t strong_version_capacity = 32;
inline constexpr std::uint32_t strong_block_version = 1;

struct strong_block {
    char release_version[strong_version_capacity + 1] = {};
    std::uint64_t date = 0;
    std::uint8_t sha256[32] = {};
    std::uint8_t signature[signature_size] = {};
};

// The block's bytes; false when release_version is too long.
bool store_strong_block(const strong_block& block, std::uint8_t* out);
// False when the bytes are not a block of a version this program knows.
bool parse_strong_block(const std::uint8_t* bytes, strong_block& out);

// The block of an open package whose files header is at files_header_offset.
// found is false (and the result true) when the package has none.
bool read_strong_block(std::FILE* file, std::uint64_t files_header_offset, strong_block& out, bool& found);

// SHA-256 of the file's length bytes except the block starting at block_start.
bool hash_without_block(std::FILE* file, std::uint64_t block_start, std::uint64_t length, std::uint8_t* sha256);

// Dotted numbers compared numerically, a missing number counting as 0
// ("1.10" > "1.9", "1.2" == "1.2.0"). False when either text is not dotted numbers.
bool compare_versions(const char* left, const char* right, int& order);

// What the installer demands of a package's strong-signature block.
struct strong_policy {
    enum class mode { off, if_present, required };
    mode check = mode::off;
    // Decides an RSA-SHA256 signature by the publisher (quelno::crypt::verify_sign_sha256).
    signature_verifier verify;
    // The version the updater was started with; empty: no downgrade check.
    std::string minimum_release;
    bool equal_release_allowed = false;  // a full update may reinstall the same release
};

enum class strong_result {
    passed,
    absent,         // no block, which the policy allows
    missing,        // no block, which the policy forbids
    unreadable,     // the package cannot be read
    hash_mismatch,
    signature_invalid,
    bad_release_version,
    older_release,
};

const char* strong_result_text(strong_result result) noexcept;

// Checks the open package's block against the policy; block gets what was found.
strong_result check_strong_block(std::FILE* file, std::uint64_t files_header_offset, std::uint64_t length,
                                 const strong_policy& policy, strong_block& block);

}  // namespace brennamor::package
