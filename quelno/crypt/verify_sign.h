#pragma once
// Whether a block of data (a package's files header) was signed by the publisher.
// The publisher's certificate comes from the store embedded in the running
// executable (see embedded_trust.h); no key is compiled into the program.

#include <cstddef>

namespace quelno::crypt {

enum error_status : unsigned {
    signature_valid = 0,
    error_certificate_store = 1,      // the executable carries no readable store
    error_certificate_not_found = 2,  // no certificate with the publisher's subject
    error_certificate_invalid = 3,    // self-signed, not for code signing, untrusted, expired or revoked
    error_context = 4,
    error_public_key = 5,
    error_create_hash = 6,
    error_hash_data = 7,
    error_signature_mismatch = 8,
};

// The subject text that selects the publisher's certificate (set when building).
const char* publisher_subject() noexcept;

error_status verify_sign(const void* data, unsigned data_size, const void* signature, unsigned signature_size);

// The same publisher and certificate checks for a signature made over SHA-256
// (a package's strong-signature block).
error_status verify_sign_sha256(const void* data, unsigned data_size, const void* signature,
                                unsigned signature_size);

// Whether the trust embedded in the running executable demands that every
// package carry a valid strong-signature block.
bool strong_signature_required();

enum class signed_digest { sha1, sha256 };

struct embedded_trust;

// The same decision with the trust material and subject given, for callers
// that hold them already (the package tool, a store about to be embedded).
error_status verify_with_trust(const embedded_trust& trust, const char* subject, const void* data,
                               unsigned data_size, const void* signature, unsigned signature_size,
                               signed_digest digest = signed_digest::sha1);

}  // namespace quelno::crypt
