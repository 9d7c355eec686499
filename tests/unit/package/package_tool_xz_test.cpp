// bpk's segmented packages against xz, the independent decoder of their raw
// LZMA2 stream, and against the reader in one pass and side by side.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contents_capture.h"
#include "package_builder.h"
#include "package_tool_fixture.h"
#include "tests/support/skip.h"

namespace {

using namespace package_tool_testing;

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
        const result made = bpk(arguments{"make", path, "--script", script, "--from", game} + words(options));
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
        const result extracted = bpk({"extract", package, out, "--no-verify"});
        EXPECT_EQ(extracted.status, 0) << extracted.output;
        for (const char* name : {"noise.bin", "text.txt", "tail.exe"})
            EXPECT_EQ(read_file(out + "/" + name), read_file(game + "/" + name)) << name << " " << v.options;
    }
    EXPECT_EQ(bpk({"make", folder + "/x.bpk", "--script", script, "--from", game, "--segment", "x"}).status, 1);
    EXPECT_EQ(bpk({"make", folder + "/x.bpk", "--script", script, "--from", game, "--jobs", "0"}).status, 1);
}


}  // namespace
