#pragma once
#include "package/installer_types.h"

namespace brennamor::package {

// Whether the host wants the failed operation tried again; no host means no.
inline bool ask_retry(const error_callback& error, error_callback_code code) { return error && error(code); }

}  // namespace brennamor::package
