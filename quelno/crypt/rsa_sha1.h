#pragma once
// The signature check itself: RSA PKCS #1 v1.5 over SHA-1, with the signature
// given least significant byte first (the order CryptoAPI produces and expects).

#include <cstddef>

#include <openssl/x509.h>

#include "quelno/crypt/verify_sign.h"

namespace quelno::crypt {

// Returns signature_valid or one of the statuses 4 to 8.
error_status verify_rsa_sha1(X509* certificate, const void* data, unsigned data_size, const void* signature,
                             unsigned signature_size);

}  // namespace quelno::crypt
