#pragma once
// Package signatures as the updater checks them: RSA PKCS #1 v1.5 over SHA-1
// of the decoded files header, written least significant byte first.

#include <cstdint>
#include <string>
#include <vector>

namespace brennamor::package_tool {

// The 256-byte signature of data with the RSA-2048 private key in key_path.
bool sign_bytes(const std::string& key_path, const std::uint8_t* data, std::size_t size,
                std::vector<std::uint8_t>& signature, std::string& error);

// Signs the package at path in place.
bool sign_package(const std::string& path, const std::string& key_path, std::string& error);

}  // namespace brennamor::package_tool
