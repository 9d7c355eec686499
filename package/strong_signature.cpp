/*
 * Reads, writes and checks the strong-signature block that sits just before a package's files
 * header. check_strong_block drives the rest: read_strong_block locates the block and
 * parse_strong_block decodes it, then store_strong_block rebuilds the signed bytes for the
 * policy's verifier. After that, hash_without_block hashes the package around the block in chunks,
 * and compare_versions holds the release against the policy's minimum. Each step reports failure
 * as false or a strong_result rather than throwing, and the caller's block keeps what was parsed
 * even when a later step fails.
 */
#include "package/strong_signature.h"

#include <cctype>
#include <cstring>

#include <openssl/evp.h>

#include "package/allocated_buffer.h"
#include "quelno/crypt/openssl_ptr.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/file_stream.h"

namespace brennamor::package {

namespace {

constexpr char strong_magic[8] = {'B', 'P', 'K', 'S', 'T', 'R', 'N', 'G'};
// Large reads keep the hash at the disk's speed; 4 MiB is past the point where bigger helps.
constexpr std::size_t hash_chunk_size = 4u << 20;

// Feeds bytes [from, to) of the descriptor to the digest, at most buffer.size() per read; a 10 MiB
// range with a 4 MiB buffer takes reads of 4, 4 and 2 MiB. An empty range succeeds without
// reading, and any failed read or digest update stops at once with false.
bool hash_range(EVP_MD_CTX* context, int descriptor, allocated_buffer& buffer, std::uint64_t from,
                std::uint64_t to) {
    while (from < to) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
        if (!quelno::platform::read_fully_at(descriptor, buffer.data(), count, from) || EVP_DigestUpdate(context, buffer.data(), count) != 1)
            return false;
        from += count;
    }
    return true;
}

// One dotted number; false at anything but digits.
bool next_number(const char*& text, std::uint64_t& out) {
    out = 0;
    // The pointer is left where it is, so a text that is used up keeps yielding 0 on every later
    // call; this is how compare_versions reads "1.2" as "1.2.0".
    if (*text == '\0')
        return true;  // past the end: 0
    if (!std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        // Stops before out * 10 + 9 could pass UINT64_MAX, so a number too large to fit is refused
        // rather than wrapped.
        if (out > (UINT64_MAX - 9) / 10)
            return false;
        out = out * 10 + static_cast<unsigned>(*text - '0');
    }
    // The dot is consumed so the next call starts on the following number; "1..2" passes here and
    // then fails on the next call at the second dot.
    if (*text == '.') {
        ++text;
        return *text != '\0';  // "1." is not a version
    }
    return *text == '\0';
}

}  // namespace

// Zeroing all strong_block_size bytes first gives the zero padding after the version text; the
// length check keeps at least one zero after the text inside its 32 bytes.
bool store_strong_block(const strong_block& block, std::uint8_t* out) {
    const std::size_t length = ::strnlen(block.release_version, sizeof block.release_version);
    if (length >= strong_version_capacity)
        return false;
    std::memset(out, 0, strong_block_size);
    std::memcpy(out, strong_magic, sizeof strong_magic);
    store_u32(out + 8, strong_block_version);
    std::memcpy(out + 12, block.release_version, length);
    store_u64(out + 44, block.date);
    std::memcpy(out + 52, block.sha256, sizeof block.sha256);
    std::memcpy(out + strong_signed_size, block.signature, sizeof block.signature);
    return true;
}

// A wrong magic or block version leaves out untouched, while a missing zero at the end of the
// version field leaves it zeroed.
bool parse_strong_block(const std::uint8_t* bytes, strong_block& out) {
    if (std::memcmp(bytes, strong_magic, sizeof strong_magic) != 0 || load_u32(bytes + 8) != strong_block_version)
        return false;
    out = strong_block{};
    // The text field keeps a zero at its end, so a block without one is damaged.
    if (bytes[12 + strong_version_capacity - 1] != 0)
        return false;
    // Copying all 32 bytes into the 33-byte field keeps a terminator, and the check above limits
    // the text to 31 characters, so store_strong_block accepts it.
    std::memcpy(out.release_version, bytes + 12, strong_version_capacity);
    out.date = load_u64(bytes + 44);
    std::memcpy(out.sha256, bytes + 52, sizeof out.sha256);
    std::memcpy(out.signature, bytes + strong_signed_size, sizeof out.signature);
    return true;
}

bool read_strong_block(std::FILE* file, std::uint64_t files_header_offset, strong_block& out, bool& found) {
    found = false;
    // A files header closer to the data start than a whole block leaves no room for one, which
    // counts as no block rather than as a read error.
    if (files_header_offset < data_start_offset + strong_block_size)
        return true;
    std::uint8_t bytes[strong_block_size];
    if (!quelno::platform::read_fully_at(quelno::platform::stream_descriptor(file), bytes, sizeof bytes,
                                          files_header_offset - strong_block_size))
        return false;
    // Bytes that are not a block are a normal absence: found carries the parse result, while the
    // read itself succeeded.
    found = parse_strong_block(bytes, out);
    return true;
}

bool hash_without_block(std::FILE* file, std::uint64_t block_start, std::uint64_t length, std::uint8_t* sha256) {
    const int descriptor = quelno::platform::stream_descriptor(file);
    quelno::platform::advise_sequential_reading(descriptor);
    allocated_buffer buffer;
    quelno::crypt::md_ctx_ptr context(EVP_MD_CTX_new());
    unsigned size = 0;
    // The max with 1 keeps the buffer request above zero for an empty length. The two ranges skip
    // exactly strong_block_size bytes, so block_start 1000 hashes bytes 0 to 999 and then 1340 up
    // to length.
    return buffer.allocate(std::min<std::uint64_t>(hash_chunk_size, std::max<std::uint64_t>(length, 1))) &&
           context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
           hash_range(context.get(), descriptor, buffer, 0, block_start) &&
           hash_range(context.get(), descriptor, buffer, block_start + strong_block_size, length) &&
           EVP_DigestFinal_ex(context.get(), sha256, &size) == 1 && size == 32;
}

bool compare_versions(const char* left, const char* right, int& order) {
    // An empty text is refused rather than read as version 0.
    if (*left == '\0' || *right == '\0')
        return false;
    // Runs until both texts are used up, with the shorter one yielding 0. For "1.10" against
    // "1.9", the first pair is 1 and 1 and the second is 10 and 9, giving order 1.
    while (*left != '\0' || *right != '\0') {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        if (!next_number(left, a) || !next_number(right, b))
            return false;
        if (a != b) {
            order = a < b ? -1 : 1;
            return true;
        }
    }
    order = 0;
    return true;
}

const char* strong_result_text(strong_result result) noexcept {
    switch (result) {
    case strong_result::passed: return "strong signature valid";
    case strong_result::absent: return "no strong-signature block";
    case strong_result::missing: return "no strong-signature block, and the policy requires one";
    case strong_result::unreadable: return "the package cannot be read for the strong check";
    case strong_result::hash_mismatch: return "the package's SHA-256 differs from its strong-signature block";
    case strong_result::signature_invalid: return "the strong-signature block is not signed by the publisher";
    case strong_result::bad_release_version: return "the release or the started version is not dotted numbers";
    case strong_result::older_release: return "the release is older than the version the updater was started with (or the same, for an update)";
    }
    // Reached only for a value outside the listed enumerators, since every case returns.
    return "unknown strong check result";
}

strong_result check_strong_block(std::FILE* file, std::uint64_t files_header_offset, std::uint64_t length,
                                 const strong_policy& policy, strong_block& block) {
    bool found = false;
    if (!read_strong_block(file, files_header_offset, block, found))
        return strong_result::unreadable;
    // With no block, the policy mode alone decides: required gives missing, while off and
    // if_present both give absent.
    if (!found)
        return policy.check == strong_policy::mode::required ? strong_result::missing : strong_result::absent;
    // The signature first: a block that is not the publisher's says nothing worth hashing for.
    std::uint8_t signed_bytes[strong_block_size];
    // The signed bytes are rebuilt from the parsed fields, and only their first strong_signed_size
    // bytes go to the verifier. An unset verifier counts as an invalid signature.
    store_strong_block(block, signed_bytes);
    if (!policy.verify || policy.verify(signed_bytes, strong_signed_size, block.signature, signature_size) !=
                              quelno::crypt::signature_valid)
        return strong_result::signature_invalid;
    std::uint8_t sha256[32];
    // The block is taken to start strong_block_size bytes before the files header, where
    // read_strong_block found it.
    if (!hash_without_block(file, files_header_offset - strong_block_size, length, sha256))
        return strong_result::unreadable;
    if (std::memcmp(sha256, block.sha256, sizeof sha256) != 0)
        return strong_result::hash_mismatch;
    // An empty minimum skips the downgrade check entirely.
    if (!policy.minimum_release.empty()) {
        int order = 0;
        if (!compare_versions(block.release_version, policy.minimum_release.c_str(), order))
            return strong_result::bad_release_version;
        // order < 0 means the release is older than the minimum; an equal release passes only when
        // the policy allows reinstalling.
        if (order < 0 || (order == 0 && !policy.equal_release_allowed))
            return strong_result::older_release;
    }
    return strong_result::passed;
}

}  // namespace brennamor::package
