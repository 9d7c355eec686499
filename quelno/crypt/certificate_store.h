#pragma once
// A bag of certificates and revocation lists read from bytes: a PKCS #7
// certificates-only bundle (DER or PEM) or a sequence of PEM certificates and CRLs.

#include <cstddef>

#include "quelno/crypt/openssl_ptr.h"

namespace quelno::crypt {

class certificate_store {
public:
    certificate_store();

    // False when the bytes hold no certificate and no CRL in any accepted encoding.
    bool load(const void* bytes, std::size_t size);

    // The first certificate, in store order, whose subject contains text
    // (ASCII case-insensitive), as a subject-string search does. Null when none.
    X509* find_by_subject(const char* text) const;

    STACK_OF(X509) * certificates() const noexcept { return m_certificates.get(); }
    STACK_OF(X509_CRL) * crls() const noexcept { return m_crls.get(); }
    bool empty() const noexcept;

private:
    bool load_pkcs7(PKCS7* bundle);
    bool load_pem_sequence(const void* bytes, std::size_t size);

    certificates_ptr m_certificates;
    crls_ptr m_crls;
};

// The subject's attribute values joined by ", " (for example "US, Brennamor, updater.example").
bool subject_text(X509* certificate, char* out, std::size_t capacity);

}  // namespace quelno::crypt
