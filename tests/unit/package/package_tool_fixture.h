/*
 * Shared setup for the bpk tests: it runs the bpk executable with an argument list and returns its
 * status and output, builds a temporary game folder with files of varied size and an install
 * script naming them, and takes the raw LZMA2 contents stream out of a made package and walks its
 * segments. A package_tool_test fixture runs SetUp first, so folder, game and script hold paths
 * before any test body runs. The free functions stand alone and take paths or bytes.
 */
#pragma once
// What the bpk tests share: bpk run with its arguments as a list, a game
// folder with its install script, and the raw LZMA2 stream of a package.

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/lzma2_segments.h"
#include "package/package_format.h"
#include "test_pki.h"
#include "tests/support/program_run.h"

namespace package_tool_testing {

using namespace brennamor::testing;
using result = test_support::program_result;
using arguments = std::vector<std::string>;

// Options that hold no paths, written as one line: "--segment 1 --jobs 3".
inline arguments words(const std::string& line) {
    // Splits on any run of whitespace, so an empty line gives an empty list and adds no options.
    arguments split;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        split.push_back(word);
    return split;
}

// Takes the first list by value and appends the second, so either side can be a temporary;
// arguments{BPK} + given puts the program path first.
inline arguments operator+(arguments first, const arguments& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// bpk's exit status and its output and errors together.
inline result bpk(const arguments& given) {
    return test_support::run_program(arguments{BPK} + given);
}

class package_tool_test : public ::testing::Test {
protected:
    void SetUp() override {
        folder = make_temp_folder("brennamor-bpk");
        game = folder + "/game";
        std::filesystem::create_directories(game + "/bin");
        // The files differ in size and seed so each one's bytes are distinct, and one name is
        // upper case to check that names pass through unchanged.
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

    // Fills bytes from the index and seed. Then every ninth byte from 0 is set to 0xE8, and the
    // byte four later is set by bit 4 of its index: at i = 0 it is 0xFF, and at i = 18 (18 & 16 =
    // 16) it is 0x00. The i + 5 <= size bound keeps both writes inside the buffer.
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
        // The package carries the script as install_package.bsc. copy.txt is a second extraction
        // of readme.txt and is not compared.
        EXPECT_EQ(read_file(extracted + "/install_package.bsc"), read_file(script));
        for (const char* name : {"bin/game.exe", "bin/sound.dll", "bin/TOOL.EXE", "readme.txt", "empty.dat", "bin/big.dll"})
            EXPECT_EQ(read_file(extracted + "/" + name), read_file(game + "/" + name)) << name;
    }

    std::string folder, game, script;
};


// The contents stream of a package file, as it lies between the fixed header and the files header.
inline std::vector<std::uint8_t> contents_stream(const std::string& package) {
    const std::vector<std::uint8_t> bytes = read_file(package);
    // The eight bytes at offset 4 give where the contents end and the files header starts, so the
    // stream runs from data_start_offset up to that offset.
    const std::uint64_t end = brennamor::package::load_u64(bytes.data() + 4);
    return {bytes.begin() + brennamor::package::data_start_offset, bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}


inline std::vector<brennamor::package::lzma2_segment> segments_of(const std::vector<std::uint8_t>& stream) {
    std::vector<brennamor::package::lzma2_segment> segments;
    const auto read_at = [&](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        // Checks offset first so that stream.size() - offset cannot wrap, and never computes
        // offset + size, which could overflow.
        if (offset > stream.size() || stream.size() - offset < size)
            return false;
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), size, out);
        return true;
    };
    // EXPECT_EQ does not stop the test, so after a failed walk the caller gets whatever segments
    // the walk left.
    EXPECT_EQ(brennamor::package::find_lzma2_segments(read_at, 0, stream.size(), {}, segments),
              brennamor::package::segment_walk::found);
    return segments;
}

}  // namespace package_tool_testing
