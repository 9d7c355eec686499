/*
 * Tests buffer_vector, a vector over storage the caller supplies, and fixed_string<N>. For
 * buffer_vector they check that it holds exactly its capacity, that one more push ends the process
 * with code 2, that erase shifts later elements down, and that nothing outside the given storage
 * is written. For fixed_string they check that it keeps at most N-1 characters plus the terminator
 * and cuts longer text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quelno/buffer_vector.h"
#include "quelno/fixed_string.h"

namespace {

TEST(buffer_vector, holds_exactly_its_capacity_and_overflow_ends_the_process_with_code_2) {
    // static keeps the 4096 ints off the test's stack.
    static int storage[4096];
    quelno::buffer_vector<int> values(storage, 4096);
    for (int i = 0; i < 4096; ++i)
        values.push_back(i);
    EXPECT_EQ(values.size(), 4096u);
    EXPECT_EQ(values[4095], 4095);
    // EXPECT_EXIT runs the push in a child process, so the overflow ends only that child.
    EXPECT_EXIT(values.push_back(4096), testing::ExitedWithCode(2), "");
}

TEST(buffer_vector, erase_moves_the_later_elements_down_in_order) {
    int storage[3];
    quelno::buffer_vector<int> values(storage, 3);
    values.push_back(1);
    values.push_back(2);
    values.push_back(3);
    values.erase(values.begin());
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], 2);
    EXPECT_EQ(values[1], 3);
    values.erase(values.begin() + 1);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], 2);
}

TEST(buffer_vector, never_writes_outside_its_storage) {
    int storage[4] = {-1, -1, -1, -1};
    // Giving the vector storage+1 with capacity 2 leaves a guard int on each side; both must still
    // hold -1 afterwards.
    quelno::buffer_vector<int> values(storage + 1, 2);
    values.push_back(7);
    values.push_back(8);
    EXPECT_EQ(storage[0], -1);
    EXPECT_EQ(storage[3], -1);
}

TEST(fixed_string, keeps_31_characters_and_the_terminator_in_32) {
    const std::string text(31, 'x');
    quelno::fixed_string<32> name(text.c_str());
    EXPECT_EQ(name.size(), 31u);
    EXPECT_STREQ(name.c_str(), text.c_str());
    quelno::fixed_string<32> copy(name);
    EXPECT_TRUE(copy == name);
    EXPECT_STREQ(copy.c_str(), text.c_str());
}

TEST(fixed_string, cuts_a_longer_text_instead_of_overrunning) {
    const std::string text(40, 'y');
    quelno::fixed_string<32> name(text.c_str());
    EXPECT_EQ(name.size(), 31u);
    EXPECT_EQ(std::strlen(name.c_str()), 31u);
}

}  // namespace
