/*
 * Reads, writes and strips the trust trailer at the end of an executable. Writing first strips any
 * existing trailer by truncating the file to its image size, then appends the store bytes, the
 * roots bytes and the 64-byte footer. Reading finds the footer at the end of the file and checks
 * its magic and version. It then bounds both sizes, reads the two parts from the start this
 * implies, and compares a SHA-256 taken over store then roots. The footer offsets are 0 store
 * size, 8 roots size, 16 digest, 48 version, 52 policy and 56 magic.
 */
#include "quelno/crypt/embedded_trust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "quelno/crypt/openssl_ptr.h"
#include "quelno/platform/file_stream.h"

namespace quelno::crypt {

namespace {

// Exactly eight bytes with no terminator, compared against the last eight bytes of the file.
constexpr char trust_magic[8] = {'B', 'R', 'N', 'T', 'R', 'U', 'S', 'T'};
constexpr std::uint32_t trust_version = 1;

struct file_closer {
    // The result of fclose is ignored here, which is why the write path checks fflush itself.
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

void put_u64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | in[i];
    return value;
}
std::uint32_t get_u32(const std::uint8_t* in) {
    // in[3] is widened to uint32 before the shift because shifting an int such as 0x80 left by 24
    // would overflow.
    return static_cast<std::uint32_t>(in[0] | in[1] << 8 | in[2] << 16) | static_cast<std::uint32_t>(in[3]) << 24;
}

// The trailer's checksum: a store cut short or overwritten reads as no store.
bool digest(const embedded_trust& trust, std::uint8_t* out) {
    md_ctx_ptr context(EVP_MD_CTX_new());
    unsigned length = 0;
    return context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(context.get(), trust.store.data(), trust.store.size()) == 1 &&
           EVP_DigestUpdate(context.get(), trust.roots.data(), trust.roots.size()) == 1 &&
           EVP_DigestFinal_ex(context.get(), out, &length) == 1 && length == 32;
}

struct footer_fields {
    std::uint64_t store_size = 0;
    std::uint64_t roots_size = 0;
    std::uint8_t sha256[32] = {};
    std::uint32_t policy = 0;
};

// The footer at the end of an open file; false when the file has none.
bool read_footer(std::FILE* file, std::uint64_t file_size, footer_fields& out) {
    // Also covers a file whose size could not be read, because size_of then reports 0. The stream
    // is left just past the footer, so callers seek again before reading.
    if (file_size < trust_footer_size)
        return false;
    std::uint8_t footer[trust_footer_size];
    if (!platform::seek_stream(file, file_size - trust_footer_size) ||
        std::fread(footer, 1, sizeof footer, file) != sizeof footer)
        return false;
    if (std::memcmp(footer + 56, trust_magic, sizeof trust_magic) != 0 || get_u32(footer + 48) != trust_version)
        return false;
    out.store_size = get_u64(footer);
    out.roots_size = get_u64(footer + 8);
    std::memcpy(out.sha256, footer + 16, 32);
    out.policy = get_u32(footer + 52);
    return true;
}

std::uint64_t size_of(std::FILE* file) {
    std::uint64_t size = 0;
    return platform::stream_file_size(file, size) ? size : 0;
}

// The length of the file without any trailer of ours.
bool image_size(std::FILE* file, std::uint64_t& out, std::string& error) {
    // Returning true with out set to the whole file when no footer is found is what makes removing
    // the trailer a no-op on a plain executable.
    const std::uint64_t file_size = size_of(file);
    footer_fields footer;
    out = file_size;
    if (!read_footer(file, file_size, footer))
        return true;
    const std::uint64_t payload = footer.store_size + footer.roots_size;
    // The conditions short-circuit: the sum is compared only when both sizes are at most 16 MiB,
    // so it cannot wrap. file_size - 64 cannot underflow because a footer was found. Example: a
    // 1,000,000-byte file with a 3,000-byte store and no roots has an image of 1,000,000 - 64 -
    // 3,000 = 996,936 bytes.
    if (footer.store_size > max_embedded_trust_size || footer.roots_size > max_embedded_trust_size ||
        file_size - trust_footer_size < payload) {
        error = "the executable carries a damaged certificate trailer";
        return false;
    }
    out = file_size - trust_footer_size - payload;
    return true;
}

}  // namespace

trust_read_result read_embedded_trust(const char* path, embedded_trust& out, unsigned& error) {
    error = 0;
    file_ptr file(quelno::platform::open_stream(path, "rb"));
    if (!file) {
        error = static_cast<unsigned>(errno);
        return trust_read_result::cannot_open;
    }
    const std::uint64_t file_size = size_of(file.get());
    footer_fields footer;
    if (!read_footer(file.get(), file_size, footer))
        return trust_read_result::no_trailer;
    // A zero store size counts as damage because write_embedded_trust refuses to write an empty
    // store.
    if (footer.store_size == 0 || footer.store_size > max_embedded_trust_size ||
        footer.roots_size > max_embedded_trust_size ||
        file_size - trust_footer_size < footer.store_size + footer.roots_size)
        return trust_read_result::damaged;
    const std::uint64_t start = file_size - trust_footer_size - footer.store_size - footer.roots_size;
    // out is filled in before the checksum is verified, so its contents mean nothing unless the
    // result is ok.
    out.store.resize(footer.store_size);
    out.roots.resize(footer.roots_size);
    out.policy = footer.policy;
    if (!platform::seek_stream(file.get(), start) ||
        std::fread(out.store.data(), 1, out.store.size(), file.get()) != out.store.size() ||
        std::fread(out.roots.data(), 1, out.roots.size(), file.get()) != out.roots.size()) {
        error = static_cast<unsigned>(errno);
        return trust_read_result::damaged;
    }
    std::uint8_t sha256[32];
    if (!digest(out, sha256) || std::memcmp(sha256, footer.sha256, sizeof sha256) != 0)
        return trust_read_result::damaged;
    return trust_read_result::ok;
}

bool remove_embedded_trust(const char* path, std::string& error) {
    // Opened for update so the same stream can be truncated. A damaged trailer makes image_size
    // fail before the file is changed.
    file_ptr file(quelno::platform::open_stream(path, "r+b"));
    if (!file) {
        error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    std::uint64_t image = 0;
    if (!image_size(file.get(), image, error))
        return false;
    if (image != size_of(file.get()) && !platform::truncate_stream_file(file.get(), image)) {
        error = std::string("cannot truncate ") + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_embedded_trust(const char* path, const embedded_trust& trust, std::string& error) {
    if (trust.store.empty() || trust.store.size() > max_embedded_trust_size ||
        trust.roots.size() > max_embedded_trust_size) {
        error = "the certificate store is empty or too large";
        return false;
    }
    // Removing first means rewriting never stacks a second trailer. remove closes its stream on
    // return, so the file is reopened here in append mode and every write lands at the new end.
    if (!remove_embedded_trust(path, error))
        return false;
    file_ptr file(quelno::platform::open_stream(path, "ab"));
    if (!file) {
        error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    std::uint8_t footer[trust_footer_size] = {};
    put_u64(footer, trust.store.size());
    put_u64(footer + 8, trust.roots.size());
    if (!digest(trust, footer + 16)) {
        error = "cannot compute the trailer checksum";
        return false;
    }
    put_u32(footer + 48, trust_version);
    put_u32(footer + 52, trust.policy);
    std::memcpy(footer + 56, trust_magic, sizeof trust_magic);
    // An empty part has no storage to hand to fwrite.
    const auto write_part = [&file](const auto& part) {
        return part.empty() || std::fwrite(part.data(), 1, part.size(), file.get()) == part.size();
    };
    const bool written = write_part(trust.store) && write_part(trust.roots) &&
                         std::fwrite(footer, 1, sizeof footer, file.get()) == sizeof footer;
    // Any failure from here on leaves the old trailer already removed.
    if (!written || std::fflush(file.get()) != 0) {
        error = std::string("cannot write to ") + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace quelno::crypt
