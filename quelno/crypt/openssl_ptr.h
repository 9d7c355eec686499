/*
 * Each alias pairs an OpenSSL type with the function that frees it, so the handle calls that
 * function when it leaves scope. The deleter carries the function as a template argument and holds
 * no state of its own.
 */
#pragma once
// Owning handles for the OpenSSL objects this library creates, so that every
// early return releases what was made before it.

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace quelno::crypt {

// The free function is part of the type, so a handle stays the size of a raw pointer.
template <typename T, void (*Free)(T*)>
struct openssl_deleter {
    void operator()(T* object) const noexcept { Free(object); }
};

template <typename T, void (*Free)(T*)>
using openssl_ptr = std::unique_ptr<T, openssl_deleter<T, Free>>;

// BIO_free returns int and so cannot serve as the void-returning Free argument; this wrapper drops
// its result.
inline void free_bio(BIO* bio) { BIO_free(bio); }
// Frees each certificate in the stack, then the stack itself.
inline void free_certificates(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
inline void free_crls(STACK_OF(X509_CRL) * stack) { sk_X509_CRL_pop_free(stack, X509_CRL_free); }

using bio_ptr = openssl_ptr<BIO, free_bio>;
using x509_ptr = openssl_ptr<X509, X509_free>;
using crl_ptr = openssl_ptr<X509_CRL, X509_CRL_free>;
using pkcs7_ptr = openssl_ptr<PKCS7, PKCS7_free>;
using certificates_ptr = openssl_ptr<STACK_OF(X509), free_certificates>;
using crls_ptr = openssl_ptr<STACK_OF(X509_CRL), free_crls>;
using x509_store_ptr = openssl_ptr<X509_STORE, X509_STORE_free>;
using x509_store_ctx_ptr = openssl_ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using md_ctx_ptr = openssl_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using pkey_ctx_ptr = openssl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using pkey_ptr = openssl_ptr<EVP_PKEY, EVP_PKEY_free>;

}  // namespace quelno::crypt
