/*
 * Turns trust_options into a package::signature_verifier. --no-verify wins over everything and
 * accepts any signature. Otherwise --cert checks RSA over SHA-1 or SHA-256 against the first
 * certificate in its file. Otherwise --store, together with every --root file joined into one
 * buffer, is checked by verify_with_trust against a subject. What each verifier needs is held
 * through shared_ptr, so any copy of it outlives the options it was made from.
 */
#include "verifiers.h"

#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/pem.h>

#include "quelno/crypt/certificate_store.h"
#include "quelno/crypt/embedded_trust.h"
#include "quelno/crypt/rsa_sha1.h"
#include "quelno/utf8_path.h"

namespace brennamor::package_tool {

namespace {

// False only when the file cannot be opened; an empty file gives an empty vector and true.
bool read_whole(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(quelno::utf8_path(path), std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

}  // namespace

// A value outside the listed statuses, such as a cast integer, falls through to "unknown status".
const char* status_text(quelno::crypt::error_status status) noexcept {
    switch (status) {
    case quelno::crypt::signature_valid: return "signature valid";
    case quelno::crypt::error_certificate_store: return "the certificate store cannot be read";
    case quelno::crypt::error_certificate_not_found: return "no certificate with the publisher's subject";
    case quelno::crypt::error_certificate_invalid: return "the publisher certificate fails the chain checks";
    case quelno::crypt::error_context: return "no cryptographic context";
    case quelno::crypt::error_public_key: return "the public key cannot be used";
    case quelno::crypt::error_create_hash: return "no hash object";
    case quelno::crypt::error_hash_data: return "the data cannot be hashed";
    case quelno::crypt::error_signature_mismatch: return "the signature does not match";
    }
    return "unknown status";
}

bool make_verifier(const trust_options& options, package::signature_verifier& out, std::string& error,
                   quelno::crypt::signed_digest digest) {
    // --no-verify wins even when --cert or --store is also given.
    if (options.skip) {
        out = [](const void*, unsigned, const void*, unsigned) { return quelno::crypt::signature_valid; };
        return true;
    }
    if (!options.certificate.empty()) {
        std::vector<std::uint8_t> bytes;
        quelno::crypt::certificate_store store;
        // An unreadable file, a failed load and a file holding no certificate all share one
        // message.
        if (!read_whole(options.certificate, bytes) || !store.load(bytes.data(), bytes.size()) ||
            sk_X509_num(store.certificates()) < 1) {
            error = "cannot read a certificate from " + options.certificate;
            return false;
        }
        // Moved into shared ownership so that every copy of the lambda uses one store.
        auto shared = std::make_shared<quelno::crypt::certificate_store>(std::move(store));
        // Any digest other than sha256 selects SHA-1.
        const EVP_MD* kind = digest == quelno::crypt::signed_digest::sha256 ? EVP_sha256() : EVP_sha1();
        out = [shared, kind](const void* data, unsigned size, const void* signature, unsigned signature_size) {
            // Only the first certificate in the file is used; the rest are ignored.
            return quelno::crypt::verify_rsa(sk_X509_value(shared->certificates(), 0), kind, data, size, signature,
                                             signature_size);
        };
        return true;
    }
    if (options.store.empty()) {
        error = "say how to check the signature: --cert, --store or --no-verify";
        return false;
    }
    auto trust = std::make_shared<quelno::crypt::embedded_trust>();
    if (!read_whole(options.store, trust->store)) {
        error = "cannot read " + options.store;
        return false;
    }
    for (const auto& root : options.roots) {
        std::vector<std::uint8_t> bytes;
        if (!read_whole(root, bytes)) {
            error = "cannot read " + root;
            return false;
        }
        // The root files are appended byte for byte, in the order given, into one buffer.
        trust->roots.insert(trust->roots.end(), bytes.begin(), bytes.end());
    }
    const std::string subject = options.subject.empty() ? quelno::crypt::publisher_subject() : options.subject;
    // digest is captured, so a verifier for the SHA-256 block checks with SHA-256.
    out = [trust, subject, digest](const void* data, unsigned size, const void* signature, unsigned signature_size) {
        return quelno::crypt::verify_with_trust(*trust, subject.c_str(), data, size, signature, signature_size,
                                                digest);
    };
    return true;
}

}  // namespace brennamor::package_tool
