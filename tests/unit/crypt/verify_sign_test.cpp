// The publisher check against a throw-away PKI: which certificates may sign,
// and which signatures match.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quelno/crypt/embedded_trust.h"
#include "quelno/crypt/verify_sign.h"
#include "test_pki.h"

namespace {

using namespace brennamor::testing;
using quelno::crypt::embedded_trust;
using quelno::crypt::error_status;

// The roots file is read unless root is null; a null root leaves roots empty.
embedded_trust trust_of(const char* store, const char* root = "root.pem") {
    embedded_trust trust;
    trust.store = read_file(pki(store));
    if (root != nullptr)
        trust.roots = read_file(pki(root));
    return trust;
}

const std::vector<std::uint8_t>& signed_data() {
    // 1000 bytes where byte i is (i*7+3) mod 256; for example, i=37 gives 262, stored as 6. The
    // data is built once and shared by every test.
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(1000);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return bytes;
    }();
    return data;
}

// The subject defaults to the publisher's. Sizes are narrowed to unsigned, as verify_with_trust
// takes them.
error_status check(const embedded_trust& trust, const std::vector<std::uint8_t>& data,
                   const std::vector<std::uint8_t>& signature, const char* subject = quelno::crypt::publisher_subject()) {
    return quelno::crypt::verify_with_trust(trust, subject, data.data(), static_cast<unsigned>(data.size()),
                                            signature.data(), static_cast<unsigned>(signature.size()));
}

// One row of the table: the trust's store and root files, the key that signs, and the status
// expected.
struct certificate_case {
    const char* store;
    const char* root;
    const char* key;
    error_status expected;
};

TEST(verify_sign, certificate_choice_and_chain_decide_the_status) {
    const certificate_case cases[] = {
        {"store_good.p7b", "root.pem", "good.key", quelno::crypt::signature_valid},
        {"store_good.pem", "root.pem", "good.key", quelno::crypt::signature_valid},
        {"store_good_crl.p7b", "root.pem", "good.key", quelno::crypt::signature_valid},
        // The throw-away root is not among the system's: without it nothing chains.
        {"store_good.p7b", nullptr, "good.key", quelno::crypt::error_certificate_invalid},
        // Trusted or not, a self-signed publisher certificate is refused.
        {"store_self.p7b", "self.pem", "self.key", quelno::crypt::error_certificate_invalid},
        {"store_server.p7b", "root.pem", "server.key", quelno::crypt::error_certificate_invalid},
        {"store_expired.p7b", "root.pem", "expired.key", quelno::crypt::error_certificate_invalid},
        {"store_revoked.p7b", "root.pem", "revoked.key", quelno::crypt::error_certificate_invalid},
        // Revocation is known only from the CRLs a store carries.
        {"store_revoked_nocrl.p7b", "root.pem", "revoked.key", quelno::crypt::signature_valid},
        {"store_other.p7b", "root.pem", "other.key", quelno::crypt::error_certificate_not_found},
        // A root file is no store of publisher certificates: the subject is not in it.
        {"root.pem", "root.pem", "good.key", quelno::crypt::error_certificate_not_found},
    };
    for (const auto& c : cases) {
        // Each case signs fresh with its own key, so the signature matches that case's
        // certificate.
        const auto signature = sign_for_package(pki(c.key), signed_data());
        // Streaming the store name identifies the failing row.
        EXPECT_EQ(check(trust_of(c.store, c.root), signed_data(), signature), c.expected) << c.store;
    }
}

TEST(verify_sign, unreadable_store_is_status_1) {
    embedded_trust trust;
    trust.store = {'n', 'o', 't', ' ', 'a', ' ', 's', 't', 'o', 'r', 'e'};
    const auto signature = sign_for_package(pki("good.key"), signed_data());
    EXPECT_EQ(check(trust, signed_data(), signature), quelno::crypt::error_certificate_store);
    // The store is good, but the roots are one unreadable byte, which must give the same status as
    // an unreadable store.
    trust = trust_of("store_good.p7b", nullptr);
    trust.roots = {'x'};
    EXPECT_EQ(check(trust, signed_data(), signature), quelno::crypt::error_certificate_store);
}

TEST(verify_sign, subject_is_found_by_substring_ignoring_case) {
    const auto signature = sign_for_package(pki("good.key"), signed_data());
    // Part of the subject in other case is found. Per the expectations, text longer than the
    // certificate's subject is not found.
    EXPECT_EQ(check(trust_of("store_good.p7b"), signed_data(), signature, "BRENNAMOR.example"),
              quelno::crypt::signature_valid);
    EXPECT_EQ(check(trust_of("store_good.p7b"), signed_data(), signature, "brennamor.example.org"),
              quelno::crypt::error_certificate_not_found);
}

TEST(verify_sign, any_change_to_data_or_signature_is_a_mismatch) {
    const auto trust = trust_of("store_good.p7b");
    const auto signature = sign_for_package(pki("good.key"), signed_data());
    // The lowest bit is flipped in the first, middle and last bytes in turn.
    for (const std::size_t position : {std::size_t{0}, std::size_t{500}, signed_data().size() - 1}) {
        auto changed = signed_data();
        changed[position] ^= 0x01;
        EXPECT_EQ(check(trust, changed, signature), quelno::crypt::error_signature_mismatch) << position;
    }
    auto truncated = signed_data();
    truncated.pop_back();
    // Dropping the last data byte must also fail to match.
    EXPECT_EQ(check(trust, truncated, signature), quelno::crypt::error_signature_mismatch);

    // The signature in the order RSA itself writes it is not what packages carry.
    std::vector<std::uint8_t> big_endian(signature.rbegin(), signature.rend());
    EXPECT_EQ(check(trust, signed_data(), big_endian), quelno::crypt::error_signature_mismatch);
    // A signature one byte short must fail to match.
    std::vector<std::uint8_t> short_signature(signature.begin(), signature.end() - 1);
    EXPECT_EQ(check(trust, signed_data(), short_signature), quelno::crypt::error_signature_mismatch);
    // Signed by another key than the publisher certificate's.
    EXPECT_EQ(check(trust, signed_data(), sign_for_package(pki("other.key"), signed_data())),
              quelno::crypt::error_signature_mismatch);
}

TEST(embedded_trust, trailer_round_trips_replaces_and_detects_damage) {
    const std::string folder = make_temp_folder("brennamor-trailer");
    const std::string executable = folder + "/program";
    // The executable is any file here: 5000 bytes of 0x7F with no trailer yet.
    const std::vector<std::uint8_t> image(5000, 0x7F);
    write_file(executable, image);

    embedded_trust read;
    unsigned error = 0;
    // A file without a trailer reads as no_trailer; a path that does not exist reads as
    // cannot_open.
    EXPECT_EQ(quelno::crypt::read_embedded_trust(executable.c_str(), read, error),
              quelno::crypt::trust_read_result::no_trailer);
    EXPECT_EQ(quelno::crypt::read_embedded_trust((folder + "/missing").c_str(), read, error),
              quelno::crypt::trust_read_result::cannot_open);

    std::string message;
    const embedded_trust first = trust_of("store_good.p7b");
    ASSERT_TRUE(quelno::crypt::write_embedded_trust(executable.c_str(), first, message)) << message;
    ASSERT_EQ(quelno::crypt::read_embedded_trust(executable.c_str(), read, error), quelno::crypt::trust_read_result::ok);
    EXPECT_EQ(read.store, first.store);
    EXPECT_EQ(read.roots, first.roots);

    // Embedding again replaces the trailer instead of stacking a second one.
    const embedded_trust second = trust_of("store_other.p7b", nullptr);
    ASSERT_TRUE(quelno::crypt::write_embedded_trust(executable.c_str(), second, message)) << message;
    ASSERT_EQ(quelno::crypt::read_embedded_trust(executable.c_str(), read, error), quelno::crypt::trust_read_result::ok);
    EXPECT_EQ(read.store, second.store);
    EXPECT_TRUE(read.roots.empty());
    // The size is the original bytes plus the second store and the fixed footer, with no roots
    // because second has none; nothing of the first trailer remains.
    EXPECT_EQ(std::filesystem::file_size(executable),
              image.size() + second.store.size() + quelno::crypt::trust_footer_size);
    auto bytes = read_file(executable);
    // Embedding leaves the original bytes in front unchanged.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin()));

    // A bit is flipped 10 bytes into the trailer, inside the store, so the read must report
    // damage.
    bytes[image.size() + 10] ^= 0x40;
    write_file(executable, bytes);
    EXPECT_EQ(quelno::crypt::read_embedded_trust(executable.c_str(), read, error),
              quelno::crypt::trust_read_result::damaged);

    ASSERT_TRUE(quelno::crypt::remove_embedded_trust(executable.c_str(), message)) << message;
    // Removal must restore the exact original bytes, even from a damaged trailer.
    EXPECT_EQ(read_file(executable), image);
}

// The whole path as the updater takes it: the store read from the running executable.
TEST(verify_sign, running_executable_decides_by_its_embedded_store) {
    const std::string folder = make_temp_folder("brennamor-probe");
    // The probe's own file name: Windows runs only names that end in .exe.
    const std::string probe = folder + "/" + std::filesystem::path(VERIFY_PROBE).filename().string();
    std::filesystem::copy_file(VERIFY_PROBE, probe);
    write_file(folder + "/data", signed_data());
    write_file(folder + "/signature", sign_for_package(pki("good.key"), signed_data()));
    // Every path is quoted so that it reads as one argument in the shell that run uses.
    const std::string command = "\"" + probe + "\" \"" + folder + "/data\" \"" + folder + "/signature\"";

    // The fresh copy carries no trailer, so the probe exits with the store error.
    EXPECT_EQ(run(command), quelno::crypt::error_certificate_store);
    std::string message;
    // The trust is written into the probe's own file; later runs read it from there.
    ASSERT_TRUE(quelno::crypt::write_embedded_trust(probe.c_str(), trust_of("store_good.p7b"), message)) << message;
    EXPECT_EQ(run(command), quelno::crypt::signature_valid);
    auto changed = signed_data();
    // Changing one bit of the data turns the same signature into a mismatch.
    changed[17] ^= 0x80;
    write_file(folder + "/data", changed);
    EXPECT_EQ(run(command), quelno::crypt::error_signature_mismatch);
}

}  // namespace
