#pragma once
// The publisher's certificate store and any extra trusted roots travel inside
// the updater executable, appended after its image the way a code signature
// is: the store bytes, the roots bytes, then a fixed footer
//   u64 store size, u64 roots size, SHA-256 of store and roots (32 bytes),
//   u32 format version, u32 policy flags, 8-byte magic "BRNTRUST"
// (integers little-endian). The program loader never reads past the image,
// so the executable runs as before. The step runs after linking and after any
// stripping, which would drop the appended bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quelno::crypt {

inline constexpr std::size_t trust_footer_size = 64;
// More than any real store; a footer claiming more is damage, not data.
inline constexpr std::uint64_t max_embedded_trust_size = 16u * 1024 * 1024;

// Policy flags. Older executables wrote zero there, which asks for nothing.
inline constexpr std::uint32_t trust_policy_require_strong_signature = 1;

struct embedded_trust {
    std::vector<std::uint8_t> store;  // PKCS #7 certificates-only bundle, DER or PEM, or PEM certificates and CRLs
    std::vector<std::uint8_t> roots;  // PEM certificates trusted beside the system's roots; may be empty
    // Not covered by the trailer's checksum: whoever can rewrite the executable
    // can rewrite its code too, so a checksum would guard nothing there.
    std::uint32_t policy = 0;
};

enum class trust_read_result { ok, cannot_open, no_trailer, damaged };

// Reads the trailer of the executable at path. error gets an errno value or 0.
trust_read_result read_embedded_trust(const char* path, embedded_trust& out, unsigned& error);

// Writes trust into the executable at path, replacing a trailer it already has.
// False with a readable reason in error.
bool write_embedded_trust(const char* path, const embedded_trust& trust, std::string& error);

// Takes the trailer off again (no-op when there is none).
bool remove_embedded_trust(const char* path, std::string& error);

}  // namespace quelno::crypt
