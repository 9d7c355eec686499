/*
 * Fills a certificate_store from raw bytes by trying three encodings in turn: DER PKCS #7, PEM
 * PKCS #7, then a run of PEM certificates and CRLs. The first PKCS #7 form that parses decides the
 * result, and its entries are appended to the store's two stacks. Loading adds to whatever the
 * store already holds; nothing is cleared first. The OpenSSL error queue is emptied after each
 * failed attempt. find_by_subject walks the certificate stack in order, renders each subject with
 * subject_text and matches it without regard to ASCII case.
 */
#include "quelno/crypt/certificate_store.h"

#include <cctype>
#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace quelno::crypt {

namespace {

// Tries every start position in text and compares up to the length of part, stopping early at the
// end of text. For example, "US, Brennamor" contains "brenn" from position 4.
bool contains_ignoring_case(const char* text, const char* part) {
    const std::size_t part_length = std::strlen(part);
    for (const char* start = text; *start != '\0'; ++start) {
        std::size_t i = 0;
        while (i < part_length && start[i] != '\0' &&
               std::tolower(static_cast<unsigned char>(start[i])) == std::tolower(static_cast<unsigned char>(part[i])))
            ++i;
        if (i == part_length)
            return true;
    }
    // Only reached without a match, so an empty part matches any text, even an empty one.
    return part_length == 0;
}

}  // namespace

certificate_store::certificate_store() : m_certificates(sk_X509_new_null()), m_crls(sk_X509_CRL_new_null()) {}

bool certificate_store::empty() const noexcept {
    return sk_X509_num(m_certificates.get()) <= 0 && sk_X509_CRL_num(m_crls.get()) <= 0;
}

bool certificate_store::load(const void* bytes, std::size_t size) {
    // The size limit is INT_MAX because BIO_new_mem_buf takes an int length.
    if (!m_certificates || !m_crls || bytes == nullptr || size == 0 || size > INT_MAX)
        return false;
    // DER PKCS #7 first: it is what a code-signing toolchain hands out.
    const unsigned char* cursor = static_cast<const unsigned char*>(bytes);
    // d2i_PKCS7 advances cursor, not bytes, so the PEM attempts below still start from the
    // beginning of the input.
    pkcs7_ptr der(d2i_PKCS7(nullptr, &cursor, static_cast<long>(size)));
    if (der)
        return load_pkcs7(der.get());
    ERR_clear_error();
    bio_ptr pem(BIO_new_mem_buf(bytes, static_cast<int>(size)));
    if (!pem)
        return false;
    pkcs7_ptr pem_bundle(PEM_read_bio_PKCS7(pem.get(), nullptr, nullptr, nullptr));
    if (pem_bundle)
        return load_pkcs7(pem_bundle.get());
    ERR_clear_error();
    return load_pem_sequence(bytes, size);
}

bool certificate_store::load_pkcs7(PKCS7* bundle) {
    // Only the signed type carries certificate and CRL stacks. A missing stack gives a negative
    // count, so its loop is skipped.
    if (!PKCS7_type_is_signed(bundle) || bundle->d.sign == nullptr)
        return false;
    STACK_OF(X509)* certificates = bundle->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        // Each certificate is up-referenced before the push because pkcs7_ptr frees the bundle,
        // and the bundle's own references with it, when load returns.
        if (X509_up_ref(certificate) != 1 || sk_X509_push(m_certificates.get(), certificate) <= 0)
            return false;
    }
    STACK_OF(X509_CRL)* crls = bundle->d.sign->crl;
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(crls, i);
        if (X509_CRL_up_ref(crl) != 1 || sk_X509_CRL_push(m_crls.get(), crl) <= 0)
            return false;
    }
    // Judges the whole store, so entries from an earlier load also make this true.
    return !empty();
}

bool certificate_store::load_pem_sequence(const void* bytes, std::size_t size) {
    bio_ptr pem(BIO_new_mem_buf(bytes, static_cast<int>(size)));
    if (!pem)
        return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(pem.get(), nullptr, nullptr, nullptr);
    if (infos == nullptr) {
        ERR_clear_error();
        return false;
    }
    bool ok = true;
    for (int i = 0; i < sk_X509_INFO_num(infos) && ok; ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            // Clearing the entry's pointer moves ownership into the store, so the X509_INFO_free
            // call below does not free it. Entries left unmoved after a failed push are freed with
            // the rest of the list.
            ok = sk_X509_push(m_certificates.get(), info->x509) > 0;
            if (ok)
                info->x509 = nullptr;  // the store owns it now
        }
        if (ok && info->crl != nullptr) {
            ok = sk_X509_CRL_push(m_crls.get(), info->crl) > 0;
            if (ok)
                info->crl = nullptr;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return ok && !empty();
}

X509* certificate_store::find_by_subject(const char* text) const {
    for (int i = 0; i < sk_X509_num(m_certificates.get()); ++i) {
        X509* certificate = sk_X509_value(m_certificates.get(), i);
        char subject[1024];
        // A subject too long for 1024 bytes renders as false and is skipped, not matched. The
        // returned pointer is borrowed from the store, not up-referenced.
        if (subject_text(certificate, subject, sizeof subject) && contains_ignoring_case(subject, text))
            return certificate;
    }
    return nullptr;
}

// Joins attribute values only, without their names. An empty name yields "" and true.
bool subject_text(X509* certificate, char* out, std::size_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = '\0';
    const X509_NAME* name = X509_get_subject_name(certificate);
    if (name == nullptr)
        return false;
    std::size_t length = 0;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        const int utf8_length = ASN1_STRING_to_UTF8(&utf8, value);
        // Values that cannot be converted to UTF-8 are dropped from the text, not treated as
        // errors.
        if (utf8_length < 0) {
            ERR_clear_error();
            continue;
        }
        const char* separator = length == 0 ? "" : ", ";
        const std::size_t add = std::strlen(separator) + static_cast<std::size_t>(utf8_length);
        // length never exceeds capacity minus 1, so this cannot underflow, and it keeps room for
        // the terminator. Example: with capacity 8 and "US" already written, adding "Bren" needs 2
        // + 4 = 6 bytes but only 5 remain, so the call returns false with out still holding "US".
        if (capacity - 1 - length < add) {
            OPENSSL_free(utf8);
            return false;
        }
        std::memcpy(out + length, separator, std::strlen(separator));
        std::memcpy(out + length + std::strlen(separator), utf8, static_cast<std::size_t>(utf8_length));
        length += add;
        out[length] = '\0';
        OPENSSL_free(utf8);
    }
    return true;
}

}  // namespace quelno::crypt
