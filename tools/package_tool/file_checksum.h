#pragma once
// A file's size and its CRC as the package and the install script's assert compute it.

#include <cstdint>
#include <string>

namespace brennamor::package_tool {

// False when the file cannot be read to its end.
bool file_size_and_crc(const std::string& path, std::uint64_t& size, std::uint32_t& crc);

}  // namespace brennamor::package_tool
