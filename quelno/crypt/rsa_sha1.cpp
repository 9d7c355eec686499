/*
 * Checks an RSA PKCS #1 v1.5 signature with a certificate's public key. The digest is computed
 * first with an EVP_MD_CTX and handed to a key context set up for verifying. Each failing step
 * logs through fail, which also empties the OpenSSL error queue, and returns its own status.
 */
#include "quelno/crypt/rsa_sha1.h"

#include <algorithm>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "quelno/crypt/openssl_ptr.h"
#include "quelno/logging/log.h"

namespace quelno::crypt {

namespace {

// Bounds the stack buffer that the reversed signature is copied into; larger signatures are
// rejected before the copy.
constexpr std::size_t max_signature_size = 1024;  // an 8192-bit key

// The newest queued OpenSSL error, cut to unsigned for the log. Clearing the queue lets the next
// failure report its own error.
unsigned last_error() {
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    return static_cast<unsigned>(error);
}

// text is the message before the error number.
error_status fail(error_status status, const char* text) {
    QUELNO_LOG("crypt", quelno::logging::level_error, "%s %u", text, last_error());
    return status;
}

}  // namespace

error_status verify_rsa(X509* certificate, const EVP_MD* digest_kind, const void* data, unsigned data_size,
                        const void* signature, unsigned signature_size) {
    // The get0 call borrows the certificate's key, so the key is not wrapped in a handle and is
    // not freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return fail(error_public_key, "error occured during importing public key to context");
    pkey_ctx_ptr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), digest_kind) != 1)
        return fail(error_context, "Error occured during creating context");
    md_ctx_ptr hash(EVP_MD_CTX_new());
    if (!hash || EVP_DigestInit_ex(hash.get(), digest_kind, nullptr) != 1)
        return fail(error_create_hash, "error occured during creating hash");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_size = 0;
    // Empty data is accepted even with a null pointer, and then the empty input is hashed.
    if ((data_size != 0 && data == nullptr) || EVP_DigestUpdate(hash.get(), data, data_size) != 1 ||
        EVP_DigestFinal_ex(hash.get(), digest, &digest_size) != 1)
        return fail(error_hash_data, "error occured during calculating hash");

    // The key decides the signature's length; anything else cannot match.
    if (signature == nullptr || signature_size == 0 || signature_size > max_signature_size ||
        static_cast<int>(signature_size) != EVP_PKEY_get_size(key)) {
        QUELNO_LOG("crypt", quelno::logging::level_error, "Resource hash mismatch");
        return error_signature_mismatch;
    }
    std::uint8_t big_endian[max_signature_size];
    const auto* little_endian = static_cast<const std::uint8_t*>(signature);
    // For example, a 2048-bit key gives 256 bytes: input byte 0 becomes byte 255. This turns the
    // least-significant-first signature into the big-endian order that EVP_PKEY_verify reads.
    std::reverse_copy(little_endian, little_endian + signature_size, big_endian);
    if (EVP_PKEY_verify(context.get(), big_endian, signature_size, digest, digest_size) != 1) {
        // A plain mismatch can leave errors queued; clearing them keeps them out of the next
        // last_error.
        ERR_clear_error();
        QUELNO_LOG("crypt", quelno::logging::level_error, "Resource hash mismatch");
        return error_signature_mismatch;
    }
    return signature_valid;
}

}  // namespace quelno::crypt
