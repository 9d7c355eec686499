/*
 * Helpers for the crypt tests. They make temporary folders that are removed at exit, read and
 * write whole files as bytes, and sign data the way packages carry signatures. make_temp_folder
 * records each folder in a function-local list and registers remove_folders with atexit once.
 * sign_for_package signs with SHA-1 through OpenSSL's digest-sign calls and then reverses the
 * bytes.
 */
#include "test_pki.h"

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "quelno/crypt/openssl_ptr.h"
#include "tests/support/temp_folder.h"

namespace brennamor::testing {

namespace {

std::vector<std::string>& folders_to_remove() {
    // A function-local static is built on first use, which is before the exit handler that reads
    // it is registered.
    static std::vector<std::string> folders;
    return folders;
}

void remove_folders() {
    for (const auto& folder : folders_to_remove()) {
        // Errors are ignored, so a folder that cannot be removed neither throws at exit nor stops
        // the rest being removed.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

}  // namespace

std::string make_temp_folder(const char* prefix) {
    const std::string made = test_support::make_unique_folder(prefix);
    EXPECT_FALSE(made.empty()) << "cannot make a temporary folder";
    // The list exists before the exit handler is registered, so it outlives the handler's run.
    folders_to_remove().push_back(made);
    static std::once_flag registered;
    // call_once registers the handler a single time, however many folders are made.
    std::call_once(registered, [] { std::atexit(remove_folders); });
    return made;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    const std::string contents = test_support::read_file(path);
    return std::vector<std::uint8_t>(contents.begin(), contents.end());
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
    write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> sign_for_package(const std::string& key_path, const std::vector<std::uint8_t>& data) {
    using namespace quelno::crypt;
    const std::string pem = test_support::read_file(key_path);
    // A memory BIO reads the PEM text in place; its size is narrowed to int.
    const bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    const md_ctx_ptr context(EVP_MD_CTX_new());
    std::size_t size = 0;
    std::vector<std::uint8_t> signature;
    if (key == nullptr || context == nullptr ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, data.data(), data.size()) != 1) {
        ADD_FAILURE() << "cannot sign with " << key_path;
        return signature;
    }
    signature.resize(size);
    EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &size, data.data(), data.size()), 1);
    // A second resize trims the vector to the length actually written.
    signature.resize(size);
    // The bytes are reversed into least-significant-first order, the order packages carry.
    std::reverse(signature.begin(), signature.end());
    return signature;
}

}  // namespace brennamor::testing
