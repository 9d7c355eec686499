// The branch filter against liblzma's: liblzma filters and compresses, the
// filtered bytes come back out with a plain LZMA2 decoder, and ours must
// produce exactly those bytes and undo them.

#include <lzma.h>

#include <gtest/gtest.h>

#include "package/bcj_x86.h"
#include "package_builder.h"

namespace {

using namespace brennamor::package;

// Compresses with the x86 filter followed by LZMA2 at preset 0, then decodes with LZMA2 alone. The
// x86 conversion stays in place, so the result is the filtered but uncompressed bytes. Empty input
// is returned before liblzma is called.
std::vector<std::uint8_t> filtered_by_liblzma(const std::vector<std::uint8_t>& original) {
    if (original.empty())
        return original;
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 0);
    const lzma_filter with_filter[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Twice the input plus 4096 bytes leaves room for output that does not shrink.
    std::vector<std::uint8_t> compressed(original.size() * 2 + 4096);
    std::size_t compressed_size = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(with_filter, nullptr, original.data(), original.size(), compressed.data(),
                                     &compressed_size, compressed.size()),
              LZMA_OK);
    const lzma_filter without_filter[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<std::uint8_t> filtered(original.size());
    std::size_t in_position = 0;
    std::size_t out_position = 0;
    EXPECT_EQ(lzma_raw_buffer_decode(without_filter, nullptr, compressed.data(), &in_position, compressed_size,
                                     filtered.data(), &out_position, filtered.size()),
              LZMA_OK);
    EXPECT_EQ(out_position, original.size());
    return filtered;
}

TEST(bcj_x86, matches_liblzma_and_round_trips) {
    // The sizes from 0 to 9 probe inputs too short for a whole branch, while 4099 and 200000 span
    // larger buffers. Each size runs with three seeds.
    for (std::size_t size : {0u, 4u, 5u, 6u, 9u, 100u, 4099u, 200000u}) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            const std::vector<std::uint8_t> original = brennamor::testing::x86_like(size, seed);
            const std::vector<std::uint8_t> expected = filtered_by_liblzma(original);
            std::vector<std::uint8_t> ours = original;
            bcj_x86_encode(ours.data(), ours.size());
            EXPECT_EQ(ours, expected) << size << " " << seed;
            // Above 100 bytes the sample must contain converted branches. Otherwise the match with
            // liblzma would pass without filtering anything.
            if (size > 100) {
                EXPECT_NE(ours, original) << "the sample has no branches to convert";
            }
            bcj_x86_decode(ours.data(), ours.size());
            EXPECT_EQ(ours, original) << size << " " << seed;
        }
    }
}

// Only a lower-case ".exe" or ".dll" at the very end counts, even with nothing before it. Upper or
// mixed case, no dot, or a further suffix do not.
TEST(bcj_x86, filters_only_lower_case_exe_and_dll_suffixes) {
    EXPECT_TRUE(is_bcj_filtered_name("game.exe"));
    EXPECT_TRUE(is_bcj_filtered_name("bin\\sound.dll"));
    EXPECT_TRUE(is_bcj_filtered_name(".dll"));
    EXPECT_FALSE(is_bcj_filtered_name("GAME.EXE"));
    EXPECT_FALSE(is_bcj_filtered_name("Sound.Dll"));
    EXPECT_FALSE(is_bcj_filtered_name("exe"));
    EXPECT_FALSE(is_bcj_filtered_name("game.exe.bak"));
    EXPECT_FALSE(is_bcj_filtered_name(""));
}

}  // namespace
