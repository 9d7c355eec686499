#pragma once
// The signature check itself: RSA PKCS #1 v1.5 over SHA-1, with the signature
// given least significant byte first (the order CryptoAPI produces and expects).

#include <cstddef>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "quelno/crypt/verify_sign.h"

namespace quelno::crypt {

// Returns signature_valid or one of the statuses 4 to 8. digest is the hash the
// signature was made over (SHA-1 for the files header, SHA-256 for the strong block).
error_status verify_rsa(X509* certificate, const EVP_MD* digest, const void* data, unsigned data_size,
                        const void* signature, unsigned signature_size);

inline error_status verify_rsa_sha1(X509* certificate, const void* data, unsigned data_size, const void* signature,
                                    unsigned signature_size) {
    return verify_rsa(certificate, EVP_sha1(), data, data_size, signature, signature_size);
}

}  // namespace quelno::crypt
