// The bsdiff core against hand-written bodies: each row is one way a body can
// be right or wrong.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "package/bsdiff_core.h"

namespace {

using namespace brennamor::package;
using bytes = std::vector<std::uint8_t>;

struct triple {
    std::int64_t x, y, z;
};

// One control entry: x bytes of difference added to old bytes, y bytes of extra copied as they
// are, z a move of the old position, as the cases below show.
void put32(bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Lays out a body as a 4-byte control length, a 4-byte difference length, the control numbers, the
// difference bytes, then the extra bytes; the extra length is stored nowhere, so it is whatever
// follows the difference block.
bytes body(const std::vector<triple>& control, const bytes& diff, const bytes& extra) {
    bytes out;
    // Each triple is three 4-byte numbers, so two triples give a control length of 24.
    put32(out, static_cast<std::uint32_t>(control.size() * 12));
    put32(out, static_cast<std::uint32_t>(diff.size()));
    for (const triple& t : control) {
        for (std::int64_t value : {t.x, t.y, t.z}) {
            std::uint8_t number[4];
            put_bsdiff_control_number(number, value);
            out.insert(out.end(), number, number + 4);
        }
    }
    out.insert(out.end(), diff.begin(), diff.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The output vector's size is passed as the target length, so the caller fixes how many bytes the
// control must produce; out(5) asks for exactly five.
int apply(const bytes& old_data, const bytes& patch, bytes& out) {
    return apply_bsdiff(old_data.data(), old_data.size(), patch.data(), patch.size(), out.data(), out.size());
}

const bytes old_data = {10, 20, 30, 40, 50};

TEST(bsdiff_core, control_numbers_are_sign_and_magnitude) {
    // The top bit of the last byte is the sign and the other 31 bits, low byte first, are the
    // magnitude: {5,0,0,0x80} reads as -5, and a negative zero reads as 0.
    const std::uint8_t minus_five[4] = {5, 0, 0, 0x80};
    const std::uint8_t largest[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    const std::uint8_t minus_zero[4] = {0, 0, 0, 0x80};
    EXPECT_EQ(-5, bsdiff_control_number(minus_five));
    EXPECT_EQ(0x7FFFFFFF, bsdiff_control_number(largest));
    EXPECT_EQ(0, bsdiff_control_number(minus_zero));
}

TEST(bsdiff_core, differences_add_to_old_bytes_and_extra_is_copied) {
    bytes out(5);
    // Three difference bytes over old bytes 10, 20, 30 give 11, 22 and 30+255=285, which wraps to
    // 29; then the two extra bytes 7, 8 are copied.
    EXPECT_EQ(bsdiff_ok, apply(old_data, body({{3, 2, 0}}, {1, 2, 0xFF}, {7, 8}), out));
    EXPECT_EQ((bytes{11, 22, 29, 7, 8}), out);
}

TEST(bsdiff_core, zero_lengths_with_a_seek_only_move_the_old_position) {
    bytes out(2);
    // The first triple produces nothing and moves the old position to 3, so the differences {1,1}
    // land on 40 and 50, giving 41 and 51.
    EXPECT_EQ(bsdiff_ok, apply(old_data, body({{0, 0, 3}, {2, 0, 0}}, {1, 1}, {}), out));
    EXPECT_EQ((bytes{41, 51}), out);
}

TEST(bsdiff_core, differences_outside_the_old_data_are_written_unchanged) {
    bytes before(3), after(3);
    // Old position −2: the first two bytes have no old byte under them.
    EXPECT_EQ(bsdiff_ok, apply(old_data, body({{0, 0, -2}, {3, 0, 0}}, {1, 2, 3}, {}), before));
    EXPECT_EQ((bytes{1, 2, 13}), before);
    // Old position 4: only the first byte has one.
    EXPECT_EQ(bsdiff_ok, apply(old_data, body({{0, 0, 4}, {3, 0, 0}}, {1, 2, 3}, {}), after));
    EXPECT_EQ((bytes{51, 2, 3}), after);
    // Far outside in both directions, as a hostile seek puts it.
    bytes far(1);
    // Two seeks of 0x7FFFFFFF put the old position at 4294967294, far past five bytes, so the
    // difference 9 is written as it is; reusing far is harmless because each call overwrites its
    // one byte.
    EXPECT_EQ(bsdiff_ok, apply(old_data, body({{0, 0, 0x7FFFFFFF}, {0, 0, 0x7FFFFFFF}, {1, 0, 0}}, {9}, {}), far));
    EXPECT_EQ((bytes{9}), far);
    EXPECT_EQ(bsdiff_ok, apply(old_data, body({{0, 0, -0x7FFFFFFF}, {1, 0, 0}}, {9}, {}), far));
    EXPECT_EQ((bytes{9}), far);
}

TEST(bsdiff_core, empty_output_needs_no_control) {
    bytes none;
    EXPECT_EQ(bsdiff_ok, apply(old_data, body({}, {}, {}), none));
    // Null old and output pointers are passed with zero lengths; 8 is exactly the head that body
    // produces for no control, difference or extra.
    EXPECT_EQ(bsdiff_ok, apply_bsdiff(nullptr, 0, body({}, {}, {}).data(), 8, nullptr, 0));
}

TEST(bsdiff_core, malformed_bodies_are_refused) {
    bytes out(4);
    // Seven bytes, one short of the two 4-byte lengths.
    const bytes short_head = {0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bsdiff_short_head, apply(old_data, short_head, out));
    EXPECT_EQ(bsdiff_short_head, apply(old_data, {}, out));

    struct row {
        const char* why;
        bytes patch;
    };
    bytes huge_ctrl = body({{4, 0, 0}}, {1, 2, 3, 4}, {});
    huge_ctrl[0] = huge_ctrl[1] = huge_ctrl[2] = huge_ctrl[3] = 0xFF;
    bytes huge_diff = body({{4, 0, 0}}, {1, 2, 3, 4}, {});
    huge_diff[4] = huge_diff[5] = huge_diff[6] = huge_diff[7] = 0xFF;
    bytes ctrl_and_diff_overflow = body({{4, 0, 0}}, {1, 2, 3, 4}, {});
    // A difference length of 0xFFFFFFF8 plus the control length 12 is 0x100000004, which in 32
    // bits wraps to 4 and would look like it fits.
    ctrl_and_diff_overflow[4] = 0xF8;
    ctrl_and_diff_overflow[5] = ctrl_and_diff_overflow[6] = ctrl_and_diff_overflow[7] = 0xFF;
    const row rows[] = {
        {"control ends before the output is full", body({{2, 0, 0}}, {1, 2}, {})},
        {"control ends inside a triple", [] {
             bytes b = body({{4, 0, 0}}, {1, 2, 3, 4}, {});
             // Lowers the low byte of the control length from 12 to 8.
             b[0] = 8;  // ctrl_len 8: less than one triple
             return b;
         }()},
        {"negative difference length", body({{-1, 5, 0}}, {}, {1, 2, 3, 4, 5})},
        {"negative extra length", body({{4, -1, 0}}, {1, 2, 3, 4}, {})},
        {"difference past the output", body({{5, 0, 0}}, {1, 2, 3, 4, 5}, {})},
        {"extra past the output", body({{0, 5, 0}}, {}, {1, 2, 3, 4, 5})},
        {"difference past its block", body({{4, 0, 0}}, {1, 2, 3}, {4})},
        {"extra past the body", body({{2, 2, 0}}, {1, 2}, {3})},
        {"largest magnitudes", body({{0x7FFFFFFF, 0x7FFFFFFF, 0}}, {1}, {2})},
        {"control length past the body", huge_ctrl},
        {"difference length past the body", huge_diff},
        {"lengths that overflow when added", ctrl_and_diff_overflow},
    };
    for (const row& r : rows) {
        // Every row asks for four output bytes, so a row such as "control ends before the output
        // is full" produces only two of them.
        bytes result(4, 0xAA);
        EXPECT_EQ(bsdiff_corrupt, apply(old_data, r.patch, result)) << r.why;
    }
}

}  // namespace
