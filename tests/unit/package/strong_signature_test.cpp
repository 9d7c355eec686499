// The strong-signature block: how releases compare, that a reader of the plain
// format extracts a package with the block exactly like one without, and what
// the reader refuses under each policy, the CRC forgery first of all.

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "package/package_format.h"
#include "package/package_reader.h"
#include "package/strong_signature.h"
#include "test_pki.h"
#include "tests/support/crc_forgery.h"
#include "tests/support/program_run.h"
#include "verifiers.h"

namespace {

using namespace brennamor::testing;
namespace package = brennamor::package;

TEST(release_versions, compare_as_dotted_numbers) {
    int order = 7;
    const auto compare = [&order](const char* left, const char* right) {
        order = 7;
        return package::compare_versions(left, right, order);
    };
    ASSERT_TRUE(compare("1.10", "1.9"));
    EXPECT_EQ(order, 1);  // not as text
    ASSERT_TRUE(compare("1.0", "1.1"));
    EXPECT_EQ(order, -1);
    ASSERT_TRUE(compare("1.2", "1.2.0"));
    EXPECT_EQ(order, 0);
    ASSERT_TRUE(compare("2", "1.99.99"));
    EXPECT_EQ(order, 1);
    ASSERT_TRUE(compare("007.1", "7.1"));
    EXPECT_EQ(order, 0);
    for (const char* bad : {"", "1.", ".1", "1..2", "1.a", "v1.2", "1.2 ", "-1", "99999999999999999999"})
        EXPECT_FALSE(compare(bad, "1.0")) << bad;
}

class strong_signature_test : public ::testing::Test {
protected:
    void SetUp() override {
        folder = make_temp_folder("brennamor-strong");
        write_file(folder + "/data.bin", std::string(300000, 'd') + "end");
        write_file(folder + "/notes.txt", std::string("notes\r\n"));
        script = "extract( \"data.bin\" )\r\nextract( \"notes.txt\" )\r\ncmd( \"true\" )\r\n";
        write_file(folder + "/install.bsc", script);
        brennamor::package_tool::trust_options trust;
        trust.certificate = pki("good.pem");
        ASSERT_TRUE(brennamor::package_tool::make_verifier(trust, strong.verify, error,
                                                           quelno::crypt::signed_digest::sha256))
            << error;
    }

    // A package of the two files; signed with key (and a block naming release) when key is given.
    std::string make(const std::string& name, bool stored, const char* key = nullptr, const char* release = "1.1") {
        const std::string path = folder + "/" + name;
        std::vector<std::string> command = {BPK, "make", path, "--script", folder + "/install.bsc", "--from", folder};
        if (stored)
            command.push_back("--stored");
        if (key != nullptr)
            command.insert(command.end(), {"--key", pki(key), "--release-version", release});
        const test_support::program_result made = test_support::run_program(command);
        EXPECT_EQ(made.status, 0) << made.output;
        return path;
    }

    struct outcome {
        package::package_install_error_code code = package::installation_success;
        std::map<std::string, std::string> files;
        std::vector<unsigned> error_codes;
    };

    // Extracts with any files-header signature accepted, under policy (none: strong checking off).
    outcome extract(const std::string& path, const package::strong_policy* policy) {
        outcome out;
        std::string* current = nullptr;
        const package::get_decompress_callback get = [&](const char* name, unsigned long long, const package::error_callback&) {
            current = &out.files[name];
            return package::decompress_callback([&current](const void* data, unsigned size, bool, const package::error_callback&) {
                current->append(static_cast<const char*>(data), size);
                return size;
            });
        };
        const package::error_callback on_error = [&out](unsigned code) {
            out.error_codes.push_back(code);
            return true;  // a retry would be wrong for every failure here
        };
        const package::signature_verifier any = [](const void*, unsigned, const void*, unsigned) {
            return quelno::crypt::signature_valid;
        };
        out.code = package::extract_package(path.c_str(), get, {}, on_error, any, policy);
        return out;
    }

    package::strong_policy with(package::strong_policy::mode mode, const char* minimum = "", bool equal = false) {
        package::strong_policy policy = strong;
        policy.check = mode;
        policy.minimum_release = minimum;
        policy.equal_release_allowed = equal;
        return policy;
    }

    // The package without its block, as an older bpk (or an attacker) leaves it.
    std::string strip_block(const std::string& path) {
        auto bytes = read_file(path);
        const std::uint64_t offset = package::load_u64(bytes.data() + 4);
        bytes.erase(bytes.begin() + static_cast<long>(offset - package::strong_block_size),
                    bytes.begin() + static_cast<long>(offset));
        package::store_u64(bytes.data() + 4, offset - package::strong_block_size);
        const std::string stripped = path + ".plain";
        write_file(stripped, bytes);
        return stripped;
    }

    std::string folder, script, error;
    package::strong_policy strong;
};

TEST_F(strong_signature_test, a_reader_with_strong_checking_off_extracts_block_packages_like_plain_ones) {
    for (const bool stored : {true, false}) {
        const outcome plain = extract(make("plain.bpk", stored), nullptr);
        const std::string signed_path = make("signed.bpk", stored, "good.key");
        const outcome with_block = extract(signed_path, nullptr);
        ASSERT_EQ(plain.code, package::installation_success);
        ASSERT_EQ(with_block.code, package::installation_success);
        EXPECT_EQ(with_block.files, plain.files);
        EXPECT_EQ(with_block.files.at("data.bin"), std::string(300000, 'd') + "end");
        // Taking the block out again gives the same files too.
        EXPECT_EQ(extract(strip_block(signed_path), nullptr).files, plain.files);
    }
}

TEST_F(strong_signature_test, the_policy_decides_on_block_hash_signature_and_release_before_any_file) {
    const std::string good = make("good.bpk", false, "good.key", "1.1");
    const auto required = package::strong_policy::mode::required;
    const auto if_present = package::strong_policy::mode::if_present;
    struct expectation {
        std::string path;
        package::strong_policy policy;
        bool installs;
    };
    const std::string other_key = make("other.bpk", false, "other.key", "1.1");
    std::string damaged = folder + "/damaged.bpk";
    auto bytes = read_file(good);
    bytes[package::data_start_offset + 10] ^= 0x40;  // inside the contents stream, which no other check covers
    write_file(damaged, bytes);
    const std::string plain = strip_block(good);
    const expectation cases[] = {
        {good, with(required, "1.0"), true},
        {good, with(required, "1.2"), false},       // an older release for this updater
        {good, with(required, "1.1"), false},       // the same release: an update only moves forward
        {good, with(required, "1.1", true), true},  // ... a full update may reinstall it
        {good, with(required, "1.1.1"), false},
        {good, with(required, "1.01.0", true), true},
        {good, with(required), true},                // no started version: no downgrade check
        {other_key, with(required), false},          // the block is not the publisher's
        {other_key, with(if_present), false},        // a present block is held to its word
        {damaged, with(required), false},
        {damaged, with(if_present), false},
        {plain, with(required), false},
        {plain, with(if_present, "5.0"), true},      // no block, no policy: installs as before
    };
    for (const auto& c : cases) {
        const outcome result = extract(c.path, &c.policy);
        SCOPED_TRACE(c.path + " minimum '" + c.policy.minimum_release + "'");
        if (c.installs) {
            EXPECT_EQ(result.code, package::installation_success);
            EXPECT_TRUE(result.error_codes.empty());
        } else {
            EXPECT_EQ(result.code, package::installation_error_signature);
            // The way of a signature mismatch, once: never worth a retry.
            EXPECT_EQ(result.error_codes, std::vector<unsigned>{package::error_code_signature_mismatch});
            EXPECT_TRUE(result.files.empty());
        }
    }
}

TEST_F(strong_signature_test, a_script_forged_to_the_same_size_and_crc_passes_the_old_check_and_not_the_new) {
    const std::string good = make("forge.bpk", true, "good.key", "1.1");
    auto bytes = read_file(good);
    const std::string evil_head = "cmd( \"touch /tmp/owned\" )\r\n";
    ASSERT_LT(evil_head.size() + 4, script.size());
    std::string forged = evil_head + std::string(script.size() - evil_head.size(), '#');
    ASSERT_TRUE(test_support::forge_crc_tail(forged, package::package_crc(script.data(), script.size())));
    ASSERT_NE(forged, script);
    // The script is the first file of a stored package: it starts the contents.
    ASSERT_EQ(std::string(bytes.begin() + package::data_start_offset,
                          bytes.begin() + static_cast<long>(package::data_start_offset + script.size())),
              script);
    std::copy(forged.begin(), forged.end(), bytes.begin() + package::data_start_offset);
    const std::string forged_path = folder + "/forged.bpk";
    write_file(forged_path, bytes);

    // The files header and every CRC still match: the old checks deliver the forged script.
    const outcome unchecked = extract(forged_path, nullptr);
    EXPECT_EQ(unchecked.code, package::installation_success);
    EXPECT_EQ(unchecked.files.at(package::install_script_name), forged);
    const package::strong_policy lax = with(package::strong_policy::mode::if_present);
    const outcome stripped = extract(strip_block(forged_path), &lax);
    EXPECT_EQ(stripped.files.at(package::install_script_name), forged);

    // The block's hash catches it, and so does the policy when the block is taken out.
    for (const auto& [path, mode] : {std::pair{forged_path, package::strong_policy::mode::if_present},
                                     std::pair{strip_block(forged_path), package::strong_policy::mode::required}}) {
        const package::strong_policy policy = with(mode, "1.0");
        const outcome refused = extract(path, &policy);
        EXPECT_EQ(refused.code, package::installation_error_signature);
        EXPECT_TRUE(refused.files.empty());
    }
}

TEST_F(strong_signature_test, bpk_lists_and_verifies_the_block) {
    const std::string path = make("listed.bpk", false, "good.key", "2.3.4");
    const test_support::program_result listed = test_support::run_program({BPK, "list", path});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.output.find("strong-signature block: release 2.3.4"), std::string::npos) << listed.output;
    const std::vector<std::string> verify = {BPK, "verify", path, "--cert", pki("good.pem")};
    EXPECT_EQ(test_support::run_program(verify).status, 0);
    // A damaged block signature fails verification although the files header's signature is good.
    auto bytes = read_file(path);
    bytes[package::load_u64(bytes.data() + 4) - 1] ^= 0x01;
    write_file(path, bytes);
    const test_support::program_result damaged = test_support::run_program(verify);
    EXPECT_NE(damaged.output.find("status 0, signature valid"), std::string::npos) << damaged.output;
    EXPECT_NE(damaged.status, 0);
    EXPECT_NE(test_support::run_program({BPK, "make", folder + "/x.bpk", "--script", folder + "/install.bsc", "--from",
                                         folder, "--key", pki("good.key"), "--release-version", "1.x"})
                  .status,
              0);
}

}  // namespace
