// bpk end to end: packages made from a folder and a script, signed, listed,
// verified and extracted again; the script's file order; unsafe names.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/package_format.h"
#include "package_builder.h"
#include "package_tool_fixture.h"
#include "quelno/crypt/embedded_trust.h"
#include "script_files.h"
#include "test_pki.h"
#include "tests/support/skip.h"

namespace {

using namespace package_tool_testing;
using brennamor::package_tool::extracted_files;
using brennamor::package_tool::relative_path_of;

// An extract inside the cmd string, one written with two spaces after the parenthesis, and the
// assert line give no names. The escaped quote comes back as a plain quote, and the last line
// needs no CR LF.
TEST(install_script_files, names_come_in_script_order_as_the_interpreter_reads_them) {
    std::vector<std::string> names;
    std::string error;
    const std::string script = "cmd( \"echo extract( \\\"no\\\" )\" )\r\n"
                               "extract( \"bin\\\\game.exe\", \"{app}\\\\bin\\\\game.exe\" )\r\n"
                               "extract(  \"not a command\" )\r\n"
                               "assert( \"{app}\\\\bin\\\\game.exe\", 10, 1f )\r\n"
                               "extract( \"quote\\\"d.txt\" )\r\n"
                               "extract( \"last.dll\" )";
    ASSERT_TRUE(extracted_files(script, names, error)) << error;
    // Names keep the script's backslashes; relative_path_of is what turns them into slashes.
    EXPECT_EQ(names, (std::vector<std::string>{"bin\\game.exe", "quote\"d.txt", "last.dll"}));

    // A bare LF between lines is refused, with an error that names CR LF; a string with no closing
    // quote is refused too.
    EXPECT_FALSE(extracted_files("extract( \"a\" )\nextract( \"b\" )\r\n", names, error));
    EXPECT_NE(error.find("CR LF"), std::string::npos);
    EXPECT_FALSE(extracted_files("extract( \"unended )\r\n", names, error));
}

TEST(install_script_files, only_names_below_the_folder_are_packed) {
    std::string path;
    // Backslashes become slashes. b..c passes because only a whole .. component is refused.
    EXPECT_TRUE(relative_path_of("bin\\game.exe", path));
    EXPECT_EQ(path, "bin/game.exe");
    EXPECT_TRUE(relative_path_of("a/b..c/d", path));
    // Refused: empty, absolute with either separator, any .. component, an empty component as in
    // a//b, and a trailing slash.
    for (const char* name : {"", "/etc/passwd", "..", "a/../b", "a\\..\\..\\b", "a//b", "a/", "\\abs"})
        EXPECT_FALSE(relative_path_of(name, path)) << name;
}

TEST_F(package_tool_test, made_packages_extract_to_the_same_files) {
    // The empty mode adds nothing, since words("") is empty, so each package is made once
    // compressed and once stored.
    for (const char* mode : {"", "--stored"}) {
        const std::string package = folder + "/p" + std::string(mode) + ".bpk";
        ASSERT_EQ(bpk(arguments{"make", package, "--script", script, "--from", game} + words(mode)).status, 0);
        const result listed = bpk({"list", package});
        EXPECT_EQ(listed.status, 0);
        // The script comes first, then the files in the script's order.
        const auto script_at = listed.output.find("install_package.bsc");
        const auto game_at = listed.output.find("bin\\game.exe");
        const auto empty_at = listed.output.find("empty.dat");
        const auto dll_at = listed.output.find("bin\\sound.dll");
        // npos is the largest size_t, so the chain of < together with dll_at != npos proves that
        // all four names were found, in this order.
        EXPECT_TRUE(script_at < game_at && game_at < empty_at && empty_at < dll_at && dll_at != std::string::npos)
            << listed.output;
        const std::string out = folder + "/out" + mode;
        // --no-verify because these packages carry no signature.
        const result extracted = bpk({"extract", package, out, "--no-verify"});
        EXPECT_EQ(extracted.status, 0) << extracted.output;
        expect_same_tree(out);
    }
}

// Damage the reader meets in a segmented package: the errors of a solid one.
TEST_F(package_tool_test, damaged_segmented_packages_fail_as_before) {
    std::string text;
    // About 2.5 MB of repetitive text with --segment 1 gives three segments, which the ASSERT
    // below checks before offsets into them are used.
    while (text.size() < 2500000)
        text += "level " + std::to_string(text.size() % 1013) + " entity spawn table\n";
    write_file(game + "/level.txt", text);
    write_file(script, std::string("extract( \"level.txt\" )\r\n"));
    const std::string package = folder + "/p.bpk";
    ASSERT_EQ(bpk({"make", package, "--script", script, "--from", game, "--segment", "1"}).status, 0);
    const std::vector<std::uint8_t> bytes = read_file(package);
    const auto segments = segments_of(contents_stream(package));
    ASSERT_EQ(segments.size(), 3u);
    // Segment offsets count from the start of the stream, so data_start_offset turns them into
    // file offsets; second is the control byte that opens the middle segment.
    const std::size_t second = brennamor::package::data_start_offset + segments[1].begin;
    const std::size_t last_end = brennamor::package::data_start_offset + segments[2].end;

    auto expect_failure = [&](std::vector<std::uint8_t> damaged, const std::string& why) {
        write_file(folder + "/damaged.bpk", damaged);
        // Cleared each time so output from an earlier damaged copy cannot carry over.
        std::filesystem::remove_all(folder + "/no");
        const result r = bpk({"extract", folder + "/damaged.bpk", folder + "/no", "--no-verify"});
        EXPECT_EQ(r.status, 1) << why;
        EXPECT_NE(r.output.find("error 19"), std::string::npos) << why << r.output;
        EXPECT_NE(r.output.find("contents can't be decoded"), std::string::npos) << why << r.output;
    };
    auto control = bytes;
    control[second] = 0x7F;
    expect_failure(control, "reserved control byte");
    auto sizes = bytes;
    // Byte 3 of the chunk header belongs to its packed size; flipping 0x20 changes that size a lot
    // while the control byte stays valid.
    sizes[second + 3] ^= 0x20;
    expect_failure(sizes, "packed size");
    // The last segment cut short: the files header follows at once.
    const std::size_t cut_at = last_end - static_cast<std::size_t>(segments[2].end - segments[2].begin) / 2;
    std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut_at));
    truncated.insert(truncated.end(), bytes.begin() + static_cast<std::ptrdiff_t>(last_end), bytes.end());
    // The offset at 4 must point at the moved files header; otherwise the reader would fail to
    // find the header instead of failing to decode.
    brennamor::package::store_u64(truncated.data() + 4, cut_at);
    expect_failure(truncated, "truncated last segment");
}

TEST_F(package_tool_test, signed_packages_verify_and_one_changed_header_byte_does_not) {
    const std::string package = folder + "/signed.bpk";
    const std::string key = pki("good.key");
    // Signed at make time with --release-version, which sign on its own also requires below.
    ASSERT_EQ(bpk({"make", package, "--stored", "--script", script, "--from", game, "--key", key, "--release-version", "1.0"}).status, 0);
    EXPECT_EQ(bpk({"verify", package, "--cert", pki("good.pem")}).status, 0);
    const arguments as_updater = {"--store", pki("store_good.p7b"), "--root", pki("root.pem")};
    const result verified = bpk(arguments{"verify", package} + as_updater);
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(bpk(arguments{"extract", package, folder + "/out"} + as_updater).status, 0);
    expect_same_tree(folder + "/out");
    // A store and root that do not lead to the signing certificate are reported as status 3.
    EXPECT_NE(bpk({"verify", package, "--store", pki("store_self.p7b"), "--root", pki("self.pem")}).output.find("status 3"),
              std::string::npos);

    // One flipped bit in the files header: a size, a CRC or a name byte.
    auto bytes = read_file(package);
    // The same offset as in contents_stream: where the files header starts.
    const std::uint64_t header_at = brennamor::package::load_u64(bytes.data() + 4);
    for (const std::uint64_t offset : {std::uint64_t{4}, std::uint64_t{4 + 8}, std::uint64_t{4 + 16 * 6 + 2}}) {
        auto changed = bytes;
        // Each copy changes one bit only, and both verify (status 8) and extract must refuse it.
        changed[header_at + offset] ^= 0x01;
        const std::string damaged = folder + "/damaged.bpk";
        write_file(damaged, changed);
        const result r = bpk(arguments{"verify", damaged} + as_updater);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("status 8"), std::string::npos) << r.output;
        EXPECT_NE(bpk(arguments{"extract", damaged, folder + "/no"} + as_updater).status, 0);
    }

    // Unsigned, then signed afterwards.
    const std::string unsigned_package = folder + "/unsigned.bpk";
    ASSERT_EQ(bpk({"make", unsigned_package, "--script", script, "--from", game}).status, 0);
    // An unsigned package fails verification with the same status 8.
    EXPECT_NE(bpk(arguments{"verify", unsigned_package} + as_updater).output.find("status 8"), std::string::npos);
    EXPECT_EQ(bpk({"sign", unsigned_package, "--key", key}).status, 1);  // names no release
    EXPECT_EQ(bpk({"sign", unsigned_package, "--key", key, "--release-version", "1.0"}).status, 0);
    EXPECT_EQ(bpk(arguments{"verify", unsigned_package} + as_updater).status, 0);
}

TEST_F(package_tool_test, bad_input_fails_clearly_and_leaves_no_package) {
    const std::string package = folder + "/bad.bpk";
    write_file(script, std::string("extract( \"missing.bin\" )\r\n"));
    const result missing = bpk({"make", package, "--script", script, "--from", game});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("missing.bin"), std::string::npos);
    // A failed make must leave no partial package behind.
    EXPECT_FALSE(std::filesystem::exists(package));

    // A name that climbs above the folder is refused here as in relative_path_of.
    write_file(script, std::string("extract( \"..\\\\secret\" )\r\n"));
    EXPECT_EQ(bpk({"make", package, "--script", script, "--from", game}).status, 1);
    // LF line endings are refused at make time too.
    write_file(script, std::string("extract( \"readme.txt\" )\n"));
    EXPECT_EQ(bpk({"make", package, "--script", script, "--from", game}).status, 1);
    // Without --script, make fails.
    EXPECT_EQ(bpk({"make", package, "--from", game}).status, 1);
    // An unknown command exits with 2, apart from the 1 used for failed work.
    EXPECT_EQ(bpk({"frobnicate"}).status, 2);
    // The script is not a package, so listing it fails.
    EXPECT_EQ(bpk({"list", script}).status, 1);
    const result help = bpk({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("embed-certs"), std::string::npos);
}

TEST_F(package_tool_test, embedded_store_leaves_the_executable_runnable) {
    // A real program of this system: a copy of bpk, whose --help must still run.
    const std::string program = folder + "/program" + std::filesystem::path(BPK).extension().string();
    std::filesystem::copy_file(BPK, program);
    ASSERT_EQ(bpk({"embed-certs", program, "--store", pki("store_good.p7b"), "--root", pki("root.pem")}).status, 0);
    quelno::crypt::embedded_trust trust;
    unsigned error = 0;
    ASSERT_EQ(quelno::crypt::read_embedded_trust(program.c_str(), trust, error), quelno::crypt::trust_read_result::ok);
    EXPECT_EQ(trust.store, read_file(pki("store_good.p7b")));
    EXPECT_EQ(trust.roots, read_file(pki("root.pem")));
    // No policy was given, so it reads back as 0.
    EXPECT_EQ(trust.policy, 0u);
    EXPECT_EQ(test_support::run_program({program, "--help"}).status, 0);
    // The policy replaces the trailer like any other store change, and comes back as written.
    ASSERT_EQ(bpk({"embed-certs", program, "--store", pki("store_good.p7b"), "--require-strong-signature"}).status, 0);
    ASSERT_EQ(quelno::crypt::read_embedded_trust(program.c_str(), trust, error), quelno::crypt::trust_read_result::ok);
    EXPECT_EQ(trust.policy, quelno::crypt::trust_policy_require_strong_signature);
    // This run gave no --root, and the roots read back empty: the trailer is written anew, not
    // merged with the previous one.
    EXPECT_TRUE(trust.roots.empty());
    // The program must still start after its trailer has been rewritten twice.
    EXPECT_EQ(test_support::run_program({program, "--help"}).status, 0);
}

}  // namespace
