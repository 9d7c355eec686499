/*
 * Decides whether a signature was made by the publisher. It loads a certificate store, and an
 * optional root store, from embedded trust material, then picks the publisher's certificate by
 * subject. It checks that certificate's chain and only then the RSA signature. The public entry
 * points read that material from the running executable again on every call. verify_with_trust
 * serves callers that already hold the material.
 */
#include "quelno/crypt/verify_sign.h"

#include <openssl/err.h>

#include "quelno/crypt/certificate_store.h"
#include "quelno/crypt/chain_check.h"
#include "quelno/crypt/embedded_trust.h"
#include "quelno/crypt/rsa_sha1.h"
#include "quelno/logging/log.h"
#include "quelno/platform/process.h"

#ifndef BRENNAMOR_PUBLISHER_SUBJECT
#error "BRENNAMOR_PUBLISHER_SUBJECT names the publisher's certificate subject"
#endif

namespace quelno::crypt {

namespace {

// Logs the given error number and maps each store failure to error_certificate_store.
error_status store_unreadable(unsigned error) {
    QUELNO_LOG("crypt", quelno::logging::level_error, "Error occured during getting certificate store from file %u",
               error);
    return error_certificate_store;
}

}  // namespace

// The text is fixed at build time; the build stops above when the macro is not defined.
const char* publisher_subject() noexcept { return BRENNAMOR_PUBLISHER_SUBJECT; }

error_status verify_with_trust(const embedded_trust& trust, const char* subject, const void* data,
                               unsigned data_size, const void* signature, unsigned signature_size,
                               signed_digest digest) {
    certificate_store store;
    // The error is taken before the clear below, so the log names the load failure.
    if (!store.load(trust.store.data(), trust.store.size()))
        return store_unreadable(static_cast<unsigned>(ERR_get_error()));
    certificate_store roots;
    // Without roots, the chain check gets a null pointer instead of an empty store.
    const bool has_roots = !trust.roots.empty();
    if (has_roots && !roots.load(trust.roots.data(), trust.roots.size()))
        return store_unreadable(static_cast<unsigned>(ERR_get_error()));
    // Both loads succeeded. Errors they left queued would otherwise surface in a later log.
    ERR_clear_error();

    X509* publisher = store.find_by_subject(subject);
    if (publisher == nullptr) {
        // There is no OpenSSL error for this case, so 0 fills the number.
        QUELNO_LOG("crypt", quelno::logging::level_error, "Supposed certificate not found %u", 0u);
        return error_certificate_not_found;
    }
    // The certificate must pass the chain check before its key is used for the signature.
    const chain_result chain = check_publisher_certificate(publisher, store, has_roots ? &roots : nullptr);
    if (!chain.valid) {
        QUELNO_LOG("crypt", quelno::logging::level_error, "Supposed certificate invalid %u", chain.error);
        QUELNO_LOG("crypt", quelno::logging::level_debug, "certificate check: %s", chain.reason);
        return error_certificate_invalid;
    }
    // Only sha256 selects SHA-256; any other value checks over SHA-1.
    return verify_rsa(publisher, digest == signed_digest::sha256 ? EVP_sha256() : EVP_sha1(), data, data_size,
                      signature, signature_size);
}

namespace {

error_status verify_with_running_image(const void* data, unsigned data_size, const void* signature,
                                       unsigned signature_size, signed_digest digest) {
    embedded_trust trust;
    // Set by read_embedded_trust when reading fails, and then logged as the store error.
    unsigned error = 0;
    // The image that runs, even when an update has replaced the file on disk.
    if (read_embedded_trust(platform::running_image(), trust, error) != trust_read_result::ok)
        return store_unreadable(error);
    return verify_with_trust(trust, publisher_subject(), data, data_size, signature, signature_size, digest);
}

}  // namespace

error_status verify_sign(const void* data, unsigned data_size, const void* signature, unsigned signature_size) {
    return verify_with_running_image(data, data_size, signature, signature_size, signed_digest::sha1);
}

error_status verify_sign_sha256(const void* data, unsigned data_size, const void* signature,
                                unsigned signature_size) {
    return verify_with_running_image(data, data_size, signature, signature_size, signed_digest::sha256);
}

bool strong_signature_required() {
    embedded_trust trust;
    unsigned error = 0;
    // Unreadable embedded trust yields false, so a missing store never demands the strong block.
    return read_embedded_trust(platform::running_image(), trust, error) == trust_read_result::ok &&
           (trust.policy & trust_policy_require_strong_signature) != 0;
}

}  // namespace quelno::crypt
