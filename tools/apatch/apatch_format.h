#pragma once
// apatch: the patch format of the "mspatch" kind (all integers little-endian):
//   0  "BAPZ"            4  u32 version (1)
//   8  u64 old length    16 u64 new length
//   24 u32 old checksum  28 u32 new checksum   (the package CRC)
//   32 one zstd frame of the new file, compressed with the old file as its
//      prefix and long-distance matching; nothing may follow it.
// The old file is checked before applying and the new one after.

#include <cstdint>
#include <string>

namespace brennamor::patch_tools {

inline constexpr std::size_t apatch_header_size = 32;
inline constexpr std::uint32_t apatch_version = 1;
inline constexpr int apatch_default_level = 19;

// Writes the patch turning old_path into new_path to patch_path.
bool make_apatch(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                 int level, std::string& error);

// Writes new_path from old_path and the patch; new_path appears only when
// complete and checked (it may name the old file).
bool apply_apatch(const std::string& patch_path, const std::string& old_path, const std::string& new_path,
                  std::string& error);

}  // namespace brennamor::patch_tools
