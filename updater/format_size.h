#pragma once
#include <cstdint>
#include <string>

namespace brennamor_updater {

// "1.5 KB", "100 MB", "1023 bytes": the size as the disk-space question shows it.
std::string format_size(std::uint64_t bytes);

}  // namespace brennamor_updater
