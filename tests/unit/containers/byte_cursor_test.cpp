// The one little-endian reader and writer of the program's formats.

#include <gtest/gtest.h>

#include <vector>

#include "quelno/byte_cursor.h"

namespace {

TEST(byte_cursor, values_are_stored_least_significant_byte_first) {
    std::uint8_t bytes[8] = {};
    // 1048576 is 0x100000, so only the third byte, 0x10, is non-zero.
    quelno::store_le<std::uint64_t>(bytes, 1048576);  // the resume record of a 1 MiB resource
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 8), (std::vector<std::uint8_t>{0, 0, 0x10, 0, 0, 0, 0, 0}));
    EXPECT_EQ(quelno::load_le<std::uint64_t>(bytes), 1048576u);
    const std::uint8_t magic[] = {'!', 'b', 'p', 'k'};
    // The bytes 0x21, 0x62, 0x70 and 0x6B, read least significant first, give 0x6B706221.
    EXPECT_EQ(quelno::load_le<std::uint32_t>(magic), 0x6B706221u);
    quelno::store_le<std::uint16_t>(bytes, 0xFFFE);
    EXPECT_EQ(bytes[0], 0xFE);
    EXPECT_EQ(bytes[1], 0xFF);
}

TEST(byte_cursor, a_read_past_the_end_fails_and_moves_nothing) {
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7};
    quelno::byte_reader reader(bytes, sizeof bytes);
    std::uint64_t too_wide = 99;
    EXPECT_FALSE(reader.u64(too_wide));  // Out of data: 7 of 8 bytes.
    // A failed read leaves both its target and the reader's position untouched.
    EXPECT_EQ(too_wide, 99u);
    EXPECT_EQ(reader.remaining(), 7u);
    std::uint32_t word = 0;
    EXPECT_TRUE(reader.u32(word));
    // The first four bytes, read least significant first.
    EXPECT_EQ(word, 0x04030201u);
    std::uint16_t half = 0;
    EXPECT_TRUE(reader.u16(half));
    EXPECT_EQ(half, 0x0605u);
    EXPECT_FALSE(reader.u16(half));  // one byte left
    std::uint8_t last = 0;
    EXPECT_TRUE(reader.u8(last));
    EXPECT_EQ(last, 7u);
    EXPECT_EQ(reader.remaining(), 0u);
}

}  // namespace
