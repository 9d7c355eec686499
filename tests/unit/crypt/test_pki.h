#pragma once
// Test support shared by the signature and package tests: temporary folders,
// file helpers and a throw-away PKI made with the openssl command
// (make_test_pki.sh beside this file): once per test process where the tests
// run on the build's own system, by the build where they run under another.

#include <cstdint>
#include <string>
#include <vector>

namespace brennamor::testing {

// A fresh folder under the system's temporary folder, removed at process exit.
std::string make_temp_folder(const char* prefix);

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);

// Runs a command line in the system's shell (arguments in double quotes read
// the same in either); its exit status.
int run(const std::string& command);

// The PKI's folder; files are named as make_test_pki.sh documents.
const std::string& test_pki_folder();
inline std::string pki(const char* name) { return test_pki_folder() + "/" + name; }

// A signature as packages carry it: RSA PKCS #1 v1.5 over SHA-1, made by
// OpenSSL with the PEM key at key_path, then reversed into
// least-significant-first order.
std::vector<std::uint8_t> sign_for_package(const std::string& key_path, const std::vector<std::uint8_t>& data);

}  // namespace brennamor::testing
