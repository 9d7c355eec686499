/*
 * Signs a package file in place with an RSA key read from a PEM file. sign_package opens the
 * package with a reader that accepts any signature, signs the files header bytes it decodes,
 * writes that signature at the fixed signature offset and then calls write_strong_block. That step
 * makes sure a strong-signature block sits right before the files header, inserting room and
 * shifting the header when none exists. It fills the block with the release version, the current
 * time and a SHA-256 hash, then signs the block with SHA-256. Because the header signature is
 * written first, the file being hashed already holds it.
 */
#include "package_signer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "package/package_format.h"
#include "package/package_reader.h"
#include "package/strong_signature.h"
#include "quelno/crypt/openssl_ptr.h"
#include "quelno/platform/file_stream.h"

namespace brennamor::package_tool {

namespace {

// Only the earliest queued OpenSSL error is reported. Clearing the queue keeps stale errors out of
// later messages.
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
                std::vector<std::uint8_t>& signature, std::string& error, bool sha256) {
    std::unique_ptr<std::FILE, file_closer> key_file(quelno::platform::open_stream(key_path.c_str(), "rb"));
    if (!key_file) {
        error = "cannot open key " + key_path;
        return false;
    }
    quelno::crypt::pkey_ptr key(PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = openssl_error("cannot read the private key");
        return false;
    }
    // The key size in bytes must equal signature_size: 256 bytes is a 2048-bit modulus.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_size(key.get()) != static_cast<int>(package::signature_size)) {
        error = "the key must be RSA with 2048 bits: packages carry 256-byte signatures";
        return false;
    }
    quelno::crypt::md_ctx_ptr context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* key_context = nullptr;
    // EVP_DigestSign reads length as the buffer's capacity and writes back the length of the
    // signature, which must be the full signature_size.
    std::size_t length = package::signature_size;
    signature.assign(package::signature_size, 0);
    // key_context is owned by the digest context, so it is not freed separately. PKCS#1 v1.5
    // padding is set explicitly.
    if (!context || EVP_DigestSignInit(context.get(), &key_context, sha256 ? EVP_sha256() : EVP_sha1(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, data, size) != 1 ||
        length != package::signature_size) {
        error = openssl_error("cannot sign");
        return false;
    }
    // RSA output is big-endian, so reversing it stores the least significant byte first.
    std::reverse(signature.begin(), signature.end());
    return true;
}

namespace {

// Makes room for a block before the files header when the package has none;
// block_start is where the block goes.
bool make_room_for_block(std::FILE* file, std::uint64_t& block_start, std::string& error) {
    // Reads the fixed start of the package: the magic as a u32 at offset 0 and the files header
    // offset as a u64 at offset 4.
    std::uint8_t header[package::data_start_offset];
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(header, 1, sizeof header, file) != sizeof header ||
        package::load_u32(header) != package::package_magic) {
        error = "not a package";
        return false;
    }
    const std::uint64_t files_header_offset = package::load_u64(header + 4);
    package::strong_block existing;
    bool found = false;
    if (!package::read_strong_block(file, files_header_offset, existing, found)) {
        error = "cannot read the package";
        return false;
    }
    if (found) {
        // An existing block lies directly before the files header and is overwritten in place.
        block_start = files_header_offset - package::strong_block_size;
        return true;
    }
    // The files header is under 64 KiB: it moves behind the new block in memory.
    std::vector<std::uint8_t> tail(package::files_header_capacity);
    if (!quelno::platform::seek_stream(file, files_header_offset)) {
        error = "cannot read the files header";
        return false;
    }
    tail.resize(std::fread(tail.data(), 1, tail.size(), file));
    const std::vector<std::uint8_t> room(package::strong_block_size, 0);
    std::uint8_t offset[8];
    package::store_u64(offset, files_header_offset + package::strong_block_size);
    // Zeroed room goes where the header was, the header follows it, and the offset at byte 4 is
    // rewritten. Example: a header at 1000 moves to 1000 + strong_block_size, and the block starts
    // at 1000.
    if (!quelno::platform::seek_stream(file, files_header_offset) ||
        std::fwrite(room.data(), 1, room.size(), file) != room.size() ||
        std::fwrite(tail.data(), 1, tail.size(), file) != tail.size() || std::fseek(file, 4, SEEK_SET) != 0 ||
        std::fwrite(offset, 1, sizeof offset, file) != sizeof offset || std::fflush(file) != 0) {
        error = "cannot insert the strong-signature block";
        return false;
    }
    block_start = files_header_offset;
    return true;
}

}  // namespace

bool write_strong_block(const std::string& path, const std::string& key_path, const std::string& release_version,
                        std::string& error) {
    int order = 0;
    // Comparing the version with itself serves only to check that it parses; order is unused. The
    // length test keeps the size below strong_version_capacity.
    if (!package::compare_versions(release_version.c_str(), release_version.c_str(), order) ||
        release_version.size() >= package::strong_version_capacity) {
        error = "the release version must be dotted numbers, at most 31 characters (e.g. 1.2.3)";
        return false;
    }
    std::unique_ptr<std::FILE, file_closer> file(quelno::platform::open_stream(path.c_str(), "r+b"));
    std::uint64_t block_start = 0;
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    // Room is made before hashing, so the hash covers the shifted header and the rewritten offset.
    if (!make_room_for_block(file.get(), block_start, error)) {
        error = path + ": " + error;
        return false;
    }
    std::uint64_t size = 0;
    package::strong_block block;
    std::memcpy(block.release_version, release_version.data(), release_version.size());
    block.date = static_cast<std::uint64_t>(std::time(nullptr));
    if (!quelno::platform::stream_file_size(file.get(), size) ||
        !package::hash_without_block(file.get(), block_start, size, block.sha256)) {
        error = "cannot hash " + path;
        return false;
    }
    std::uint8_t bytes[package::strong_block_size];
    package::store_strong_block(block, bytes);
    std::vector<std::uint8_t> signature;
    // Only the first strong_signed_size bytes are signed. The signature then fills the bytes after
    // them, so it never covers itself.
    if (!sign_bytes(key_path, bytes, package::strong_signed_size, signature, error, true))
        return false;
    std::copy(signature.begin(), signature.end(), bytes + package::strong_signed_size);
    // The whole block is written at block_start, replacing either the zeroed room or the old
    // block.
    if (!quelno::platform::seek_stream(file.get(), block_start) ||
        std::fwrite(bytes, 1, sizeof bytes, file.get()) != sizeof bytes || std::fflush(file.get()) != 0) {
        error = "cannot write the strong-signature block into " + path;
        return false;
    }
    return true;
}

bool sign_package(const std::string& path, const std::string& key_path, const std::string& release_version,
                  std::string& error) {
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
        // The signature is made with sign_bytes' default digest over the files header bytes the
        // reader decoded.
        if (!sign_bytes(key_path, reader.files_header_data(), reader.files_header_size(), signature, error))
            return false;
    }
    // The reader's scope has ended, so it is closed before the file is reopened for writing.
    std::unique_ptr<std::FILE, file_closer> file(quelno::platform::open_stream(path.c_str(), "r+b"));
    if (!file || std::fseek(file.get(), static_cast<long>(package::signature_offset), SEEK_SET) != 0 ||
        std::fwrite(signature.data(), 1, signature.size(), file.get()) != signature.size() ||
        std::fflush(file.get()) != 0) {
        error = "cannot write the signature into " + path;
        return false;
    }
    // Closing flushes and releases this handle before write_strong_block reopens the same path.
    file.reset();
    return write_strong_block(path, key_path, release_version, error);
}

}  // namespace brennamor::package_tool
