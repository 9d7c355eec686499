#pragma once
// Extracts every file of a package below a folder, under its package name
// (backslashes as folder separators; unsafe names refused).

#include <cstdint>
#include <string>

#include "package/package_reader.h"

namespace brennamor::package_tool {

struct extract_summary {
    std::uint32_t files = 0;
    std::uint64_t bytes = 0;
};

package::package_install_error_code extract_to_folder(const std::string& package_path, const std::string& folder,
                                                       const package::signature_verifier& verify,
                                                       extract_summary& summary);

}  // namespace brennamor::package_tool
