// bpk end to end: packages made from a folder and a script, signed, listed,
// verified and extracted again; the script's file order; unsafe names.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "contents_capture.h"
#include "package/lzma2_segments.h"
#include "package/package_format.h"
#include "package_builder.h"
#include "quelno/crypt/embedded_trust.h"
#include "script_files.h"
#include "test_pki.h"
#include "tests/support/skip.h"

namespace {

using namespace brennamor::testing;
using brennamor::package_tool::extracted_files;
using brennamor::package_tool::relative_path_of;

struct result {
    int status = -1;
    std::string output;
};

result bpk(const std::string& arguments) {
    result r;
    std::FILE* pipe = ::popen((std::string("'") + BPK + "' " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return r;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.output.append(buffer, got);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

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
    EXPECT_EQ(names, (std::vector<std::string>{"bin\\game.exe", "quote\"d.txt", "last.dll"}));

    EXPECT_FALSE(extracted_files("extract( \"a\" )\nextract( \"b\" )\r\n", names, error));
    EXPECT_NE(error.find("CR LF"), std::string::npos);
    EXPECT_FALSE(extracted_files("extract( \"unended )\r\n", names, error));
}

TEST(install_script_files, only_names_below_the_folder_are_packed) {
    std::string path;
    EXPECT_TRUE(relative_path_of("bin\\game.exe", path));
    EXPECT_EQ(path, "bin/game.exe");
    EXPECT_TRUE(relative_path_of("a/b..c/d", path));
    for (const char* name : {"", "/etc/passwd", "..", "a/../b", "a\\..\\..\\b", "a//b", "a/", "\\abs"})
        EXPECT_FALSE(relative_path_of(name, path)) << name;
}

class package_tool_test : public ::testing::Test {
protected:
    void SetUp() override {
        folder = make_temp_folder("brennamor-bpk");
        game = folder + "/game";
        std::filesystem::create_directories(game + "/bin");
        write_file(game + "/bin/game.exe", x86_code(300000, 1));
        write_file(game + "/bin/sound.dll", x86_code(90000, 2));
        write_file(game + "/bin/TOOL.EXE", x86_code(20000, 3));
        // Larger than what the extraction's writer copies into its queue.
        write_file(game + "/bin/big.dll", x86_code(1600000, 4));
        write_file(game + "/readme.txt", std::string(200000, 'r') + "end");
        write_file(game + "/empty.dat", std::string());
        script = folder + "/install.bsc";
        write_file(script, std::string("extract( \"bin\\\\game.exe\", \"{app}\\\\bin\\\\game.exe\" )\r\n"
                                       "extract( \"empty.dat\" )\r\n"
                                       "extract( \"bin\\\\TOOL.EXE\" )\r\n"
                                       "extract( \"readme.txt\" )\r\n"
                                       "extract( \"bin\\\\sound.dll\" )\r\n"
                                       "extract( \"bin\\\\big.dll\" )\r\n"
                                       "extract( \"readme.txt\", \"{app}\\\\copy.txt\" )\r\n"));
    }

    static std::vector<std::uint8_t> x86_code(std::size_t size, unsigned seed) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) ^ (i >> 7));
        for (std::size_t i = 0; i + 5 <= size; i += 9) {
            bytes[i] = 0xE8;
            bytes[i + 4] = (i & 16) != 0 ? 0x00 : 0xFF;
        }
        return bytes;
    }

    void expect_same_tree(const std::string& extracted) {
        EXPECT_EQ(read_file(extracted + "/install_package.bsc"), read_file(script));
        for (const char* name : {"bin/game.exe", "bin/sound.dll", "bin/TOOL.EXE", "readme.txt", "empty.dat", "bin/big.dll"})
            EXPECT_EQ(read_file(extracted + "/" + name), read_file(game + "/" + name)) << name;
    }

    std::string folder, game, script;
};

TEST_F(package_tool_test, made_packages_extract_to_the_same_files) {
    for (const char* mode : {"", "--stored"}) {
        const std::string package = folder + "/p" + std::string(mode) + ".bpk";
        ASSERT_EQ(bpk("make '" + package + "' --script '" + script + "' --from '" + game + "' " + mode).status, 0);
        const result listed = bpk("list '" + package + "'");
        EXPECT_EQ(listed.status, 0);
        // The script comes first, then the files in the script's order.
        const auto script_at = listed.output.find("install_package.bsc");
        const auto game_at = listed.output.find("bin\\game.exe");
        const auto empty_at = listed.output.find("empty.dat");
        const auto dll_at = listed.output.find("bin\\sound.dll");
        EXPECT_TRUE(script_at < game_at && game_at < empty_at && empty_at < dll_at && dll_at != std::string::npos)
            << listed.output;
        const std::string out = folder + "/out" + mode;
        const result extracted = bpk("extract '" + package + "' '" + out + "' --no-verify");
        EXPECT_EQ(extracted.status, 0) << extracted.output;
        expect_same_tree(out);
    }
}

// The contents stream of a package file, as it lies between the fixed header and the files header.
std::vector<std::uint8_t> contents_stream(const std::string& package) {
    const std::vector<std::uint8_t> bytes = read_file(package);
    const std::uint64_t end = brennamor::package::load_u64(bytes.data() + 4);
    return {bytes.begin() + brennamor::package::data_start_offset, bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

// What xz makes of a raw LZMA2 stream with the given dictionary; empty when it refuses it.
std::vector<std::uint8_t> xz_raw_decoded(const std::string& folder, const std::vector<std::uint8_t>& stream,
                                         const std::string& dictionary) {
    write_file(folder + "/stream.lzma2", stream);
    const std::string command = "xz --format=raw --lzma2=dict=" + dictionary + " -d -c '" + folder +
                                "/stream.lzma2' > '" + folder + "/stream.out' 2>/dev/null";
    if (run(command) != 0)
        return {};
    return read_file(folder + "/stream.out");
}

std::vector<brennamor::package::lzma2_segment> segments_of(const std::vector<std::uint8_t>& stream) {
    std::vector<brennamor::package::lzma2_segment> segments;
    const auto read_at = [&](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        if (offset > stream.size() || stream.size() - offset < size)
            return false;
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), size, out);
        return true;
    };
    EXPECT_EQ(brennamor::package::find_lzma2_segments(read_at, 0, stream.size(), {}, segments),
              brennamor::package::segment_walk::found);
    return segments;
}

// Segmented packages: the same files as the solid one, whatever the segment
// size, the jobs, or where segments meet the files; one valid raw stream that
// xz decodes with a dictionary no larger than a segment.
TEST_F(package_tool_test, segmented_packages_extract_like_the_solid_one) {
    if (run("xz --version > /dev/null 2>&1") != 0)
        SKIP_OR_FAIL_UNDER_CI() << "no xz";
    // Noise first, so that the first segment holds stored chunks, then text;
    // the script and the noise fill the first MiB exactly.
    const std::string script_text = "extract( \"noise.bin\" )\r\nextract( \"text.txt\" )\r\nextract( \"tail.exe\" )\r\n";
    write_file(script, script_text);
    write_file(game + "/noise.bin", pattern(1048576 - script_text.size(), 11));
    std::string text;
    while (text.size() < 1600000)
        text += "sound bank 4 voice " + std::to_string(text.size() % 977) + " loop point 0x0400\n";
    write_file(game + "/text.txt", text);
    write_file(game + "/tail.exe", x86_code(500000, 5));
    auto make_package = [&](const std::string& name, const std::string& options) {
        const std::string path = folder + "/" + name + ".bpk";
        const result made = bpk("make '" + path + "' --script '" + script + "' --from '" + game + "' " + options);
        EXPECT_EQ(made.status, 0) << made.output;
        return path;
    };
    const std::string solid = make_package("solid", "--segment 0");
    const std::vector<std::uint8_t> solid_stream = contents_stream(solid);
    ASSERT_EQ(segments_of(solid_stream).size(), 1u);
    const std::vector<std::uint8_t> contents = xz_raw_decoded(folder, solid_stream, "8MiB");
    ASSERT_EQ(contents.size(), 1048576u + text.size() + 500000u);

    struct variant {
        const char* options;
        std::size_t segments;
        const char* dictionary;
    };
    for (const variant& v : {variant{"--segment 1", 4, "1MiB"}, variant{"--segment 1 --jobs 1", 4, "1MiB"},
                             variant{"--segment 1 --jobs 3", 4, "1MiB"}, variant{"--segment 2", 2, "2MiB"},
                             variant{"", 1, "8MiB"}}) {
        const std::string package = make_package("segmented", v.options);
        const std::vector<std::uint8_t> stream = contents_stream(package);
        const auto segments = segments_of(stream);
        ASSERT_EQ(segments.size(), v.segments) << v.options;
        EXPECT_EQ(xz_raw_decoded(folder, stream, v.dictionary), contents) << v.options;
        if (v.segments == 4) {
            // The first segment ends exactly where the noise file does; text.txt spans a boundary.
            EXPECT_EQ(segments[0].unpacked, 1048576u);
            EXPECT_EQ(stream[0], 0x01) << "noise is stored";
            EXPECT_EQ(stream[segments[1].begin] & 0xE0, 0xE0) << "text is compressed";
        }
        // The reader: in one pass and side by side, the same bytes and read offsets.
        contents_capture one_pass;
        contents_capture side_by_side;
        const std::uint64_t end = brennamor::package::data_start_offset + stream.size();
        EXPECT_EQ(capture_contents(package, brennamor::package::data_start_offset, end, 1, one_pass),
                  brennamor::package::decode_start::one_pass);
        EXPECT_EQ(capture_contents(package, brennamor::package::data_start_offset, end, 2, side_by_side),
                  v.segments > 1 ? brennamor::package::decode_start::segments : brennamor::package::decode_start::one_pass);
        EXPECT_EQ(one_pass.bytes, contents) << v.options;
        EXPECT_TRUE(side_by_side == one_pass) << v.options;

        const std::string out = folder + "/out-" + std::to_string(segments.size());
        std::filesystem::remove_all(out);
        const result extracted = bpk("extract '" + package + "' '" + out + "' --no-verify");
        EXPECT_EQ(extracted.status, 0) << extracted.output;
        for (const char* name : {"noise.bin", "text.txt", "tail.exe"})
            EXPECT_EQ(read_file(out + "/" + name), read_file(game + "/" + name)) << name << " " << v.options;
    }
    EXPECT_EQ(bpk("make '" + folder + "/x.bpk' --script '" + script + "' --from '" + game + "' --segment x").status, 1);
    EXPECT_EQ(bpk("make '" + folder + "/x.bpk' --script '" + script + "' --from '" + game + "' --jobs 0").status, 1);
}

// Damage the reader meets in a segmented package: the errors of a solid one.
TEST_F(package_tool_test, damaged_segmented_packages_fail_as_before) {
    std::string text;
    while (text.size() < 2500000)
        text += "level " + std::to_string(text.size() % 1013) + " entity spawn table\n";
    write_file(game + "/level.txt", text);
    write_file(script, std::string("extract( \"level.txt\" )\r\n"));
    const std::string package = folder + "/p.bpk";
    ASSERT_EQ(bpk("make '" + package + "' --script '" + script + "' --from '" + game + "' --segment 1").status, 0);
    const std::vector<std::uint8_t> bytes = read_file(package);
    const auto segments = segments_of(contents_stream(package));
    ASSERT_EQ(segments.size(), 3u);
    const std::size_t second = brennamor::package::data_start_offset + segments[1].begin;
    const std::size_t last_end = brennamor::package::data_start_offset + segments[2].end;

    auto expect_failure = [&](std::vector<std::uint8_t> damaged, const std::string& why) {
        write_file(folder + "/damaged.bpk", damaged);
        std::filesystem::remove_all(folder + "/no");
        const result r = bpk("extract '" + folder + "/damaged.bpk' '" + folder + "/no' --no-verify");
        EXPECT_EQ(r.status, 1) << why;
        EXPECT_NE(r.output.find("error 19"), std::string::npos) << why << r.output;
        EXPECT_NE(r.output.find("contents can't be decoded"), std::string::npos) << why << r.output;
    };
    auto control = bytes;
    control[second] = 0x7F;
    expect_failure(control, "reserved control byte");
    auto sizes = bytes;
    sizes[second + 3] ^= 0x20;
    expect_failure(sizes, "packed size");
    // The last segment cut short: the files header follows at once.
    const std::size_t cut_at = last_end - static_cast<std::size_t>(segments[2].end - segments[2].begin) / 2;
    std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut_at));
    truncated.insert(truncated.end(), bytes.begin() + static_cast<std::ptrdiff_t>(last_end), bytes.end());
    brennamor::package::store_u64(truncated.data() + 4, cut_at);
    expect_failure(truncated, "truncated last segment");
}

TEST_F(package_tool_test, signed_packages_verify_and_one_changed_header_byte_does_not) {
    const std::string package = folder + "/signed.bpk";
    const std::string key = pki("good.key");
    ASSERT_EQ(bpk("make '" + package + "' --stored --script '" + script + "' --from '" + game + "' --key '" + key + "' --release-version 1.0").status, 0);
    EXPECT_EQ(bpk("verify '" + package + "' --cert '" + pki("good.pem") + "'").status, 0);
    const std::string as_updater = "--store '" + pki("store_good.p7b") + "' --root '" + pki("root.pem") + "'";
    const result verified = bpk("verify '" + package + "' " + as_updater);
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(bpk("extract '" + package + "' '" + folder + "/out' " + as_updater).status, 0);
    expect_same_tree(folder + "/out");
    EXPECT_NE(bpk("verify '" + package + "' --store '" + pki("store_self.p7b") + "' --root '" + pki("self.pem") + "'").output.find("status 3"),
              std::string::npos);

    // One flipped bit in the files header: a size, a CRC or a name byte.
    auto bytes = read_file(package);
    const std::uint64_t header_at = brennamor::package::load_u64(bytes.data() + 4);
    for (const std::uint64_t offset : {std::uint64_t{4}, std::uint64_t{4 + 8}, std::uint64_t{4 + 16 * 6 + 2}}) {
        auto changed = bytes;
        changed[header_at + offset] ^= 0x01;
        const std::string damaged = folder + "/damaged.bpk";
        write_file(damaged, changed);
        const result r = bpk("verify '" + damaged + "' " + as_updater);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("status 8"), std::string::npos) << r.output;
        EXPECT_NE(bpk("extract '" + damaged + "' '" + folder + "/no' " + as_updater).status, 0);
    }

    // Unsigned, then signed afterwards.
    const std::string unsigned_package = folder + "/unsigned.bpk";
    ASSERT_EQ(bpk("make '" + unsigned_package + "' --script '" + script + "' --from '" + game + "'").status, 0);
    EXPECT_NE(bpk("verify '" + unsigned_package + "' " + as_updater).output.find("status 8"), std::string::npos);
    EXPECT_EQ(bpk("sign '" + unsigned_package + "' --key '" + key + "'").status, 1);  // names no release
    EXPECT_EQ(bpk("sign '" + unsigned_package + "' --key '" + key + "' --release-version 1.0").status, 0);
    EXPECT_EQ(bpk("verify '" + unsigned_package + "' " + as_updater).status, 0);
}

TEST_F(package_tool_test, bad_input_fails_clearly_and_leaves_no_package) {
    const std::string package = folder + "/bad.bpk";
    write_file(script, std::string("extract( \"missing.bin\" )\r\n"));
    const result missing = bpk("make '" + package + "' --script '" + script + "' --from '" + game + "'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("missing.bin"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(package));

    write_file(script, std::string("extract( \"..\\\\secret\" )\r\n"));
    EXPECT_EQ(bpk("make '" + package + "' --script '" + script + "' --from '" + game + "'").status, 1);
    write_file(script, std::string("extract( \"readme.txt\" )\n"));
    EXPECT_EQ(bpk("make '" + package + "' --script '" + script + "' --from '" + game + "'").status, 1);
    EXPECT_EQ(bpk("make '" + package + "' --from '" + game + "'").status, 1);
    EXPECT_EQ(bpk("frobnicate").status, 2);
    EXPECT_EQ(bpk("list '" + script + "'").status, 1);
    const result help = bpk("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("embed-certs"), std::string::npos);
}

TEST_F(package_tool_test, embedded_store_leaves_the_executable_runnable) {
    const std::string program = folder + "/program";
    std::filesystem::copy_file("/bin/true", program);
    ASSERT_EQ(bpk("embed-certs '" + program + "' --store '" + pki("store_good.p7b") + "' --root '" + pki("root.pem") + "'").status, 0);
    quelno::crypt::embedded_trust trust;
    unsigned error = 0;
    ASSERT_EQ(quelno::crypt::read_embedded_trust(program.c_str(), trust, error), quelno::crypt::trust_read_result::ok);
    EXPECT_EQ(trust.store, read_file(pki("store_good.p7b")));
    EXPECT_EQ(trust.roots, read_file(pki("root.pem")));
    EXPECT_EQ(trust.policy, 0u);
    EXPECT_EQ(run("'" + program + "'"), 0);
    // The policy replaces the trailer like any other store change, and comes back as written.
    ASSERT_EQ(bpk("embed-certs '" + program + "' --store '" + pki("store_good.p7b") + "' --require-strong-signature").status, 0);
    ASSERT_EQ(quelno::crypt::read_embedded_trust(program.c_str(), trust, error), quelno::crypt::trust_read_result::ok);
    EXPECT_EQ(trust.policy, quelno::crypt::trust_policy_require_strong_signature);
    EXPECT_TRUE(trust.roots.empty());
    EXPECT_EQ(run("'" + program + "'"), 0);
}

}  // namespace
