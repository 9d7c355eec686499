#pragma once
#include <cstdio>

#include "package/installer_types.h"

namespace brennamor::package {

// Whether the host wants the failed operation tried again; no host means no.
inline bool ask_retry(const error_callback& error, error_callback_code code) { return error && error(code); }

// Opens path (close-on-exec: the script's shell commands must not inherit it),
// asking with code 2 whether to try again; null when the host gives up.
inline std::FILE* open_retrying(const char* path, const char* mode, const error_callback& error) {
    for (;;) {
        if (std::FILE* file = std::fopen(path, mode))
            return file;
        if (!ask_retry(error, error_code_open))
            return nullptr;
    }
}

}  // namespace brennamor::package
