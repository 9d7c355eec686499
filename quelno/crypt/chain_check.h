#pragma once
// Whether a publisher certificate may sign packages: not self-signed, meant for
// code signing, and chained to a trusted root (the system's roots plus the
// extra roots the build embedded), not revoked by any CRL the store carries.

#include "quelno/crypt/certificate_store.h"

namespace quelno::crypt {

struct chain_result {
    bool valid = false;
    unsigned error = 0;          // an X509_V_ERR_* value, or 0
    const char* reason = "";     // what failed, for the log
};

// store supplies the intermediates and CRLs; roots may be null.
chain_result check_publisher_certificate(X509* certificate, const certificate_store& store,
                                         const certificate_store* roots);

}  // namespace quelno::crypt
