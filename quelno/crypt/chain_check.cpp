#include "quelno/crypt/chain_check.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace quelno::crypt {

namespace {

chain_result failed(const char* reason, unsigned error = 0) { return {false, error, reason}; }

// A certificate that names its usages must name code signing (or any usage);
// one that names none restricts nothing, except the publisher's own, which must name it.
bool allows_code_signing(X509* certificate, bool must_name_it) {
    const std::uint32_t flags = X509_get_extension_flags(certificate);
    if ((flags & EXFLAG_XKUSAGE) == 0)
        return !must_name_it;
    const std::uint32_t usages = X509_get_extended_key_usage(certificate);
    return (usages & XKU_CODE_SIGN) != 0 || (!must_name_it && (usages & XKU_ANYEKU) != 0);
}

// The store's CRLs cover the certificates they were issued for; a certificate
// whose issuer published none here is not checked (there is no network fetch).
int on_verify(int ok, X509_STORE_CTX* context) {
    if (ok == 0 && X509_STORE_CTX_get_error(context) == X509_V_ERR_UNABLE_TO_GET_CRL) {
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return 1;
    }
    return ok;
}

}  // namespace

chain_result check_publisher_certificate(X509* certificate, const certificate_store& store,
                                         const certificate_store* roots) {
    // Trusted or not, a self-signed publisher certificate is its own authority.
    if (X509_self_signed(certificate, 0) == 1)
        return failed("the certificate is self-signed");
    ERR_clear_error();
    if (!allows_code_signing(certificate, true))
        return failed("the certificate is not for code signing");
    if ((X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) == 0)
        return failed("the certificate's key usage excludes signatures");

    x509_store_ptr trusted(X509_STORE_new());
    if (!trusted || X509_STORE_set_default_paths(trusted.get()) != 1)
        return failed("the trusted roots cannot be loaded");
    if (roots != nullptr) {
        for (int i = 0; i < sk_X509_num(roots->certificates()); ++i)
            if (X509_STORE_add_cert(trusted.get(), sk_X509_value(roots->certificates(), i)) != 1)
                ERR_clear_error();  // already present among the system's roots
    }
    const int crl_count = sk_X509_CRL_num(store.crls());
    for (int i = 0; i < crl_count; ++i)
        if (X509_STORE_add_crl(trusted.get(), sk_X509_CRL_value(store.crls(), i)) != 1)
            ERR_clear_error();
    if (crl_count > 0)
        X509_STORE_set_flags(trusted.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_set_verify_cb(trusted.get(), on_verify);

    x509_store_ctx_ptr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), trusted.get(), certificate, store.certificates()) != 1)
        return failed("the chain cannot be built");
    if (X509_verify_cert(context.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(context.get());
        ERR_clear_error();
        return failed(X509_verify_cert_error_string(error), static_cast<unsigned>(error));
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    // The root is trusted for what the system trusts it for; the links below it
    // must all allow code signing.
    for (int i = 1; i + 1 < sk_X509_num(chain); ++i)
        if (!allows_code_signing(sk_X509_value(chain, i), false))
            return failed("an intermediate certificate excludes code signing");
    return {true, 0, ""};
}

}  // namespace quelno::crypt
