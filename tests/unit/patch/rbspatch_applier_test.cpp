// The rbspatch applier on patches written by hand: window crossings, progress
// shares, and every way the header or the operation list can be wrong.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "package/bsdiff_core.h"
#include "package/patch_kinds.h"
#include "package/rbspatch_format.h"
#include "patch_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace brennamor::package;
using namespace patch_test;

// The builder collects operation words, written little-endian, and payload bytes. build() puts a
// header in front of them. The fields are public so that tests can damage a list after building
// it.
class patch_builder {
public:
    patch_builder& data_copy(const bytes& data) {
        // A data copy takes two words: its length, then 0. Its bytes go to the payload.
        words.insert(words.end(), {static_cast<std::uint32_t>(data.size()), 0});
        payload.insert(payload.end(), data.begin(), data.end());
        return *this;
    }
    // A bsdiff operation takes five words: body size, old length, offset low half, offset high
    // half and output length. The body goes to the payload.
    patch_builder& bsdiff(const bytes& body, std::uint32_t old_length, std::uint64_t offset, std::uint32_t out) {
        words.insert(words.end(), {static_cast<std::uint32_t>(body.size()), old_length,
                                   static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset >> 32), out});
        payload.insert(payload.end(), body.begin(), body.end());
        return *this;
    }
    // A zero run takes four words, with the count last.
    patch_builder& zeros(std::uint32_t count) {
        words.insert(words.end(), {0, 0, 0, count});
        return *this;
    }
    // A source copy takes five words: 0, then the count and the offset, each split into low and
    // high halves.
    patch_builder& source_copy(std::uint64_t count, std::uint64_t offset) {
        words.insert(words.end(), {0, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(count >> 32),
                                   static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset >> 32)});
        return *this;
    }
    // The header records the whole patch length, the list length in bytes, and the source and
    // target lengths. For one source copy, the list is 5 words × 4 = 20 bytes, so the patch length
    // is rbspatch_header_size + 20.
    bytes build(std::uint64_t source_size, std::uint64_t target_size) const {
        bytes out(rbspatch_header_size);
        const std::uint64_t ops = words.size() * 4;
        put(out, rbspatch_patch_length_at, rbspatch_header_size + ops + payload.size(), 8);
        put(out, rbspatch_ops_length_at, ops, 4);
        put(out, rbspatch_source_length_at, source_size, 8);
        put(out, rbspatch_target_length_at, target_size, 8);
        for (std::uint32_t w : words)
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    // put writes the count lowest bytes of value starting at at, least significant first. out must
    // already reach at + count.
    static void put(bytes& out, std::size_t at, std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i)
            out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }

    std::vector<std::uint32_t> words;
    bytes payload;
};

// A bsdiff body: n difference bytes (all zero: copy the old bytes) then extra.
bytes copy_body(std::uint32_t n, const bytes& extra = {}) {
    // The body starts with an 8-byte prefix holding n little-endian in bytes 4 to 7. Three control
    // numbers of four bytes each follow: n, the extra length and a seek of 0. For copy_body(200,
    // {42}), the body is 8 + 12 + 200 + 1 = 221 bytes.
    bytes out(8, 0);
    out[0] = 12;
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    for (std::int64_t v : {std::int64_t{n}, static_cast<std::int64_t>(extra.size()), std::int64_t{0}}) {
        std::uint8_t number[4];
        put_bsdiff_control_number(number, v);
        out.insert(out.end(), number, number + 4);
    }
    out.resize(out.size() + n, 0);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

class rbspatch_applier : public ::testing::Test {
protected:
    // A 4096-byte view lets small files cross window boundaries.
    static constexpr std::uint64_t view = 4096;

    // run rewrites the source and the patch on every call but leaves the target alone, so tests
    // can seed it before the call.
    patch_result run(const bytes& source, const bytes& patch, float ratio = 0.25f) {
        write_file(folder / "source", source);
        write_file(folder / "patch", patch);
        rbspatch_progress progress{delta, copy, report, ratio};
        return apply_rbspatch_with_view(progress, (folder / "source").c_str(), (folder / "patch").c_str(),
                                        (folder / "target").c_str(), no_retry, view);
    }
    bytes target() const { return read_file(folder / "target"); }
    // The folder holds the three files and nothing a failed run left behind.
    std::size_t files_in_folder() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
            ++count;
        return count;
    }

    test_support::temp_folder folder;
    progress_data delta{0, 0, 0, 0, 4}, copy{0, 0, 0, 0, 5};
    std::vector<std::pair<std::uint32_t, std::uint64_t>> reports;
    // The callback records the type and position of each report and answers true to every one.
    const progress_callback report = [this](const progress_data& p) {
        reports.emplace_back(p.type, p.current);
        return true;
    };
    const error_callback no_retry = [](unsigned) { return false; };
    captured_errors errors;
};

// The target is built as 8 literal bytes, then 200 old bytes from offset 100 plus the extra byte
// 42 (201 bytes of output), then 5000 zeros, then 8195 source bytes from offset 7. The zeros
// advance neither counter and make no report. The five reports are one for the literal, one for
// the bsdiff and three chunks for the source copy.
TEST_F(rbspatch_applier, every_operation_kind_writes_its_bytes_and_advances_its_share) {
    const bytes source = make_data(3 * view, 1);
    bytes expected;
    const bytes literal = {1, 2, 3, 4, 5, 6, 7, 8};
    expected.insert(expected.end(), literal.begin(), literal.end());
    expected.insert(expected.end(), source.begin() + 100, source.begin() + 300);  // bsdiff: old 200 bytes at 100
    expected.push_back(42);                                                     // and one extra byte
    expected.insert(expected.end(), 5000, 0);
    expected.insert(expected.end(), source.begin() + 7, source.begin() + 7 + 2 * view + 3);
    const bytes patch = patch_builder()
                            .data_copy(literal)
                            .bsdiff(copy_body(200, {42}), 200, 100, 201)
                            .zeros(5000)
                            .source_copy(2 * view + 3, 7)
                            .build(source.size(), expected.size());
    ASSERT_EQ(patch_result::applied, run(source, patch, 0.25f)) << errors.last();
    EXPECT_EQ(expected, target());
    // Copy share: 8 × 0.75 = 6; then view × 0.75 twice and 3 × 0.75 = 2 (truncated).
    EXPECT_EQ(6u + 3072 + 3072 + 2, copy.current);
    // Delta share: 201 × 0.25 = 50.
    EXPECT_EQ(50u, delta.current);
    EXPECT_EQ(5u, reports.size());
}

// The source is 2 × view + 1 bytes, so a view-long copy from offset 1 stays inside it. One view is
// reported in one chunk, and view + 1 in two.
TEST_F(rbspatch_applier, a_source_copy_of_one_view_is_one_chunk_and_one_byte_more_is_two) {
    const bytes source = make_data(2 * view + 1, 2);
    ASSERT_EQ(patch_result::applied, run(source, patch_builder().source_copy(view, 1).build(source.size(), view)));
    EXPECT_EQ(1u, reports.size());
    EXPECT_EQ(bytes(source.begin() + 1, source.begin() + 1 + view), target());
    reports.clear();
    ASSERT_EQ(patch_result::applied, run(source, patch_builder().source_copy(view + 1, 0).build(source.size(), view + 1)));
    EXPECT_EQ(2u, reports.size());
    EXPECT_EQ(bytes(source.begin(), source.begin() + view + 1), target());
}

// The header promises 10 bytes but the list yields 3. The seeded target keeps its single byte, and
// the folder holds only source, patch and target, with no leftover file.
TEST_F(rbspatch_applier, operations_short_of_the_target_length_end_truncated_and_leave_the_target_as_it_was) {
    const bytes literal = {9, 8, 7};
    write_file(folder / "target", {1});
    EXPECT_EQ(patch_result::corrupt, run({}, patch_builder().data_copy(literal).build(0, 10)));
    EXPECT_EQ("result file has been truncated", errors.last());
    EXPECT_EQ(bytes{1}, target());
    EXPECT_EQ(3u, files_in_folder());
}

// The checks are a patch length one byte past the file, a 99-byte source against a header of 100,
// a list length of 18 (not whole words), and a patch cut to 39 bytes. The final run shows that the
// unaltered pair applies.
TEST_F(rbspatch_applier, a_header_that_does_not_fit_the_files_is_refused) {
    const bytes source = make_data(100, 3);
    const bytes good = patch_builder().source_copy(100, 0).build(source.size(), 100);
    bytes wrong_length = good;
    patch_builder::put(wrong_length, rbspatch_patch_length_at, good.size() + 1, 8);
    EXPECT_EQ(patch_result::corrupt, run(source, wrong_length));
    EXPECT_EQ("Patch file is corrupted. Please download it once again.", errors.last());

    EXPECT_EQ(patch_result::version_mismatch, run(make_data(99, 3), good));
    EXPECT_EQ("Patch file cannot be applied because of different versions (source file size mismatch).",
              errors.last());

    bytes odd_list = good;
    patch_builder::put(odd_list, rbspatch_ops_length_at, 18, 4);
    EXPECT_EQ(patch_result::corrupt, run(source, odd_list));
    EXPECT_EQ("Patch file is corrupted. Please download it once again.", errors.last());

    EXPECT_EQ(patch_result::corrupt, run(source, bytes(good.begin(), good.begin() + 39)));
    EXPECT_EQ("Patch file is corrupted. Please download it once again.", errors.last());
    EXPECT_EQ(patch_result::applied, run(source, good));
}

// Every row must fail as corrupt, leave the seeded target as {7} and leave no extra file. The
// allocator check shows that even counts near 2^64 never lead to a block over 512 KiB.
TEST_F(rbspatch_applier, a_hostile_operation_list_is_refused_before_anything_is_written) {
    measuring_allocator allocator;
    const bytes source = make_data(2 * view, 4);
    struct row {
        const char* why;
        patch_builder patch;
        std::uint64_t target_size;
    };
    // The last drop words of a five-word source copy are cut off. A drop of 4 leaves a single
    // word.
    auto ending_inside = [](std::size_t drop) {
        patch_builder b;
        b.source_copy(10, 0);
        b.words.resize(b.words.size() - drop);
        return b;
    };
    std::vector<row> rows = {
        {"list ends inside a source copy", ending_inside(1), 10},
        {"list ends after one word", ending_inside(4), 10},
        {"list ends inside a zero run", [] {
             patch_builder b;
             b.zeros(5);
             b.words.pop_back();
             return b;
         }(), 5},
        {"data copy longer than the data", [] {
             patch_builder b;
             b.data_copy({1, 2});
             // The length word claims 3 bytes while the payload holds 2.
             b.words[0] = 3;
             return b;
         }(), 3},
        {"data copy longer than a view", [] {
             patch_builder b;
             b.data_copy(bytes(view + 1, 1));
             return b;
         }(), view + 1},
        {"source copy past the source", patch_builder().source_copy(10, 2 * view - 9), 10},
        {"source copy at a huge offset", patch_builder().source_copy(10, ~std::uint64_t{0} - 5), 10},
        {"source copy of a huge count", patch_builder().source_copy(~std::uint64_t{0}, 1), ~std::uint64_t{0}},
        {"bsdiff old bytes past the source", patch_builder().bsdiff(copy_body(4), 8, 2 * view - 4, 4), 4},
        {"bsdiff old bytes longer than a view", patch_builder().bsdiff(copy_body(4), view + 1, 0, 4), 4},
        {"bsdiff output beyond what its body can make", patch_builder().bsdiff(copy_body(4), 4, 0, 0xFFFFFFFF),
         0xFFFFFFFF},
        {"bsdiff body past the data", [] {
             patch_builder b;
             b.bsdiff(copy_body(4), 4, 0, 4);
             // The body length claims far more than the payload holds.
             b.words[0] = 0xFFFFFFFF;
             return b;
         }(), 4},
        {"more output than the target length", patch_builder().zeros(20), 10},
    };
    for (const row& r : rows) {
        write_file(folder / "target", {7});
        EXPECT_EQ(patch_result::corrupt, run(source, r.patch.build(source.size(), r.target_size))) << r.why;
        EXPECT_EQ("Patch file is corrupted. Please download it once again.", errors.last()) << r.why;
        EXPECT_EQ(bytes{7}, target()) << r.why;
        EXPECT_EQ(3u, files_in_folder()) << r.why;
    }
    EXPECT_LE(allocator.largest(), 512u << 10);
}

TEST_F(rbspatch_applier, a_corrupt_bsdiff_block_fails_instead_of_writing_garbage) {
    const bytes source = make_data(100, 5);
    bytes body = copy_body(10);
    // Byte 8 is the first byte of the first control number.
    body[8] = 11;  // the triple now asks for 11 difference bytes of 10
    EXPECT_EQ(patch_result::corrupt, run(source, patch_builder().bsdiff(body, 10, 0, 10).build(source.size(), 10)));
    EXPECT_EQ("Patch file is corrupted. Please download it once again.", errors.last());
    // No report was made, so the block is rejected before any output is counted.
    EXPECT_TRUE(reports.empty());
}

TEST_F(rbspatch_applier, blocks_larger_than_the_scratch_budget_come_from_the_installer_allocator) {
    measuring_allocator allocator;
    // 600u << 10 is 614400 bytes.
    const std::uint32_t big = 600u << 10;
    const bytes source = make_data(big, 6);
    // A view large enough for the block; apply through the default window.
    write_file(folder / "source", source);
    // The body has no difference bytes and carries the whole source as extra, so the single
    // block's output is big bytes.
    write_file(folder / "patch", patch_builder().bsdiff(copy_body(0, source), 1, 0, big).build(source.size(), big));
    // A ratio of 1.0 gives the whole output to delta, which must then equal big.
    rbspatch_progress progress{delta, copy, report, 1.0f};
    ASSERT_EQ(patch_result::applied, apply_rbspatch(progress, (folder / "source").c_str(), (folder / "patch").c_str(),
                               (folder / "target").c_str(), no_retry))
        << errors.last();
    EXPECT_EQ(source, target());
    // A block of at least big bytes was requested from the installer allocator.
    EXPECT_GE(allocator.largest(), big);
    EXPECT_EQ(big, delta.current);
}

TEST_F(rbspatch_applier, an_empty_patch_makes_an_empty_target_from_an_empty_source) {
    write_file(folder / "target", {1, 2, 3});
    // A header of zero lengths with an empty list applies, and the seeded three-byte target ends
    // up empty.
    EXPECT_EQ(patch_result::applied, run({}, patch_builder().build(0, 0)));
    EXPECT_TRUE(target().empty());
}

}  // namespace
