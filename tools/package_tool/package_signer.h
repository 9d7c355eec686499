#pragma once
// Package signatures as the updater checks them: RSA PKCS #1 v1.5 over SHA-1
// of the decoded files header, and over SHA-256 of the strong-signature block
// (package/strong_signature.h), both written least significant byte first.

#include <cstdint>
#include <string>
#include <vector>

namespace brennamor::package_tool {

// The 256-byte signature of data with the RSA-2048 private key in key_path.
bool sign_bytes(const std::string& key_path, const std::uint8_t* data, std::size_t size,
                std::vector<std::uint8_t>& signature, std::string& error, bool sha256 = false);

// Writes the strong-signature block naming release_version into the package at
// path, replacing the one it has or inserting one before the files header.
// Run it after the files header's signature, which the block's hash covers.
bool write_strong_block(const std::string& path, const std::string& key_path, const std::string& release_version,
                        std::string& error);

// Signs the package at path in place: the files header, then the strong block.
bool sign_package(const std::string& path, const std::string& key_path, const std::string& release_version,
                  std::string& error);

}  // namespace brennamor::package_tool
