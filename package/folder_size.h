#pragma once
#include <cstdint>
#include <string>

namespace brennamor::package {

// The bytes of all files below folder, every subfolder included. Links are not
// followed (a link to elsewhere must not count elsewhere's files); a folder
// that is missing holds nothing.
std::uint64_t folder_size(const std::string& folder);

}  // namespace brennamor::package
