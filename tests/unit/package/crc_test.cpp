// The package checksum: its check values, zlib's crc32 as the reference, and
// the fast path against the tables over every alignment and length class.

#include <zlib.h>

#include <gtest/gtest.h>

#include "package/crc.h"
#include "package_builder.h"
#include "tests/support/skip.h"

namespace {

using namespace brennamor::package;

// Reverses the 32 bits of value, bit i moving to bit 31 - i, so that zlib's reflected register can
// be set beside the package checksum's bit order.
std::uint32_t reverse(std::uint32_t value) {
    std::uint32_t out = 0;
    for (int i = 0; i < 32; ++i)
        out |= ((value >> i) & 1u) << (31 - i);
    return out;
}

// The same checksum from zlib: its register starts inverted and ends inverted.
std::uint32_t zlib_reference(const std::vector<std::uint8_t>& data) {
    // Passing 0xFFFFFFFF as the start and XOR-ing the result with 0xFFFFFFFF cancel both
    // inversions, leaving the bare register of a computation that starts from zero; an empty input
    // therefore gives 0, as check_values expects.
    const auto raw = static_cast<std::uint32_t>(crc32(0xFFFFFFFFul, data.data(), static_cast<uInt>(data.size()))) ^ 0xFFFFFFFFu;
    return reverse(raw);
}

TEST(package_crc, check_values) {
    EXPECT_EQ(package_crc("", 0), 0u);
    EXPECT_EQ(package_crc("abc", 3), 0x0B19A653u);
}

TEST(package_crc, matches_zlib_for_every_length_class_and_alignment) {
    const std::vector<std::uint8_t> data = brennamor::testing::pattern(100000, 7);
    for (std::size_t offset = 0; offset < 16; offset += 5) {
        // Offsets 0, 5, 10 and 15 shift the start against any alignment; the longest case ends at
        // 15 + 99984 = 99999, still inside the 100000 bytes.
        for (std::size_t length : {1u, 15u, 16u, 63u, 64u, 127u, 128u, 129u, 200u, 1000u, 4096u, 65537u, 99984u}) {
            const std::vector<std::uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                                  data.begin() + static_cast<std::ptrdiff_t>(offset + length));
            EXPECT_EQ(package_crc(piece.data(), piece.size()), zlib_reference(piece)) << offset << " " << length;
        }
    }
}

TEST(package_crc, fast_path_agrees_with_the_tables_from_any_register) {
    if (!detail::crc_clmul_available())
        SKIP_OR_FAIL_UNDER_CI() << "no carry-less multiplication on this processor";
    const std::vector<std::uint8_t> data = brennamor::testing::pattern(5000, 11);
    // Starting at data + 3 keeps every call unaligned; lengths run 64, 101, 138 and on up to 1063,
    // so they fall at many different remainders.
    for (std::uint32_t reg : {0u, 1u, 0xFFFFFFFFu, 0x12345678u})
        for (std::size_t length = 64; length < 1100; length += 37)
            EXPECT_EQ(detail::crc_update_clmul(reg, data.data() + 3, length),
                      detail::crc_update_tables(reg, data.data() + 3, length))
                << reg << " " << length;
}

TEST(package_crc, pieces_give_the_same_value_as_the_whole) {
    const std::vector<std::uint8_t> data = brennamor::testing::pattern(300000, 5);
    crc_accumulator pieces;
    std::size_t done = 0;
    // Piece sizes 1, 4, 13, 40, 121 and so on grow by step * 3 + 1, the last one clamped to what
    // is left, so piece ends land at irregular offsets.
    for (std::size_t step = 1; done < data.size(); step = step * 3 + 1) {
        const std::size_t size = std::min(step, data.size() - done);
        pieces.update(data.data() + done, size);
        done += size;
    }
    EXPECT_EQ(pieces.value(), package_crc(data.data(), data.size()));
}

}  // namespace
