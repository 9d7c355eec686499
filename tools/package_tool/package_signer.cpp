#include "package_signer.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "package/package_format.h"
#include "package/package_reader.h"
#include "quelno/crypt/openssl_ptr.h"

namespace brennamor::package_tool {

namespace {

std::string openssl_error(const char* what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

bool sign_bytes(const std::string& key_path, const std::uint8_t* data, std::size_t size,
                std::vector<std::uint8_t>& signature, std::string& error) {
    std::unique_ptr<std::FILE, file_closer> key_file(std::fopen(key_path.c_str(), "rb"));
    if (!key_file) {
        error = "cannot open key " + key_path;
        return false;
    }
    quelno::crypt::pkey_ptr key(PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = openssl_error("cannot read the private key");
        return false;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_size(key.get()) != static_cast<int>(package::signature_size)) {
        error = "the key must be RSA with 2048 bits: packages carry 256-byte signatures";
        return false;
    }
    quelno::crypt::md_ctx_ptr context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* key_context = nullptr;
    std::size_t length = package::signature_size;
    signature.assign(package::signature_size, 0);
    if (!context || EVP_DigestSignInit(context.get(), &key_context, EVP_sha1(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, data, size) != 1 ||
        length != package::signature_size) {
        error = openssl_error("cannot sign");
        return false;
    }
    std::reverse(signature.begin(), signature.end());
    return true;
}

bool sign_package(const std::string& path, const std::string& key_path, std::string& error) {
    std::vector<std::uint8_t> signature;
    {
        // The reader decodes the files header; any signature passes here.
        const package::signature_verifier accept = [](const void*, unsigned, const void*, unsigned) {
            return quelno::crypt::signature_valid;
        };
        package::package_reader reader(path.c_str(), nullptr, nullptr, nullptr, accept);
        if (reader.error_code() != package::installation_success) {
            error = "cannot open package " + path + " (error " + std::to_string(reader.error_code()) + ")";
            return false;
        }
        if (!sign_bytes(key_path, reader.files_header_data(), reader.files_header_size(), signature, error))
            return false;
    }
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "r+b"));
    if (!file || std::fseek(file.get(), static_cast<long>(package::signature_offset), SEEK_SET) != 0 ||
        std::fwrite(signature.data(), 1, signature.size(), file.get()) != signature.size() ||
        std::fflush(file.get()) != 0) {
        error = "cannot write the signature into " + path;
        return false;
    }
    return true;
}

}  // namespace brennamor::package_tool
